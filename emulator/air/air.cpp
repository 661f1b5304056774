#include "air.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "air_client.h"
#include "emu_util.h"
#include "signal_model.h"

namespace corvel_emu {

namespace {

std::string okReply(const std::vector<std::string>& lines = {}) {
  std::string r;
  for (const auto& l : lines) r += l + "\n";
  return r + "OK\n";
}

std::string errReply(const std::string& text) { return "ERR " + text + "\n"; }

bool toInt(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool toDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool isHex(const std::string& s) {
  if (s == "-") return true;
  if (s.size() % 2) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Writes a kernel setting (a /proc/sys file; cannot be renamed into place).
bool writeSetting(const char* path, const char* value) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  size_t len = std::strlen(value);
  return fd.valid() && ::write(fd.get(), value, len) == static_cast<ssize_t>(len);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string fmtDouble(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// Interface names in the air namespace (at most 15 characters).
std::string wlanPeer(const Node& n) { return "w" + std::to_string(n.id); }
std::string p2pPeer(const Node& n) { return "p" + std::to_string(n.id); }
std::string ethPeer(const Node& n) { return "e" + std::to_string(n.id); }

}  // namespace

Air::Air(AirConfig cfg, Logger& log, Spawner spawner)
    : cfg_(std::move(cfg)), log_(log), spawner_(std::move(spawner)) {}

Node* Air::findNode(const std::string& name) {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::string Air::bssidOf(const Node& n) const { return nodeMac(n.name, NodeIf::P2p0); }

Node* Air::findByBssid(const std::string& mac) {
  for (auto& [name, n] : nodes_)
    if (n.ap && bssidOf(n) == mac) return &n;
  return nullptr;
}

int Air::segmentId(const std::string& seg) const {
  auto it = segments_.find(seg);
  return it == segments_.end() ? 0 : it->second;
}

std::string Air::segBridge(const std::string& seg) const {
  return "s" + std::to_string(segmentId(seg));
}

// A wired segment is a bridge in the air namespace, created on first use.
bool Air::ensureSegment(const std::string& seg) {
  if (segmentId(seg)) return true;
  int id = nextId_++;
  std::string br = "s" + std::to_string(id);
  if (!ip({"link", "add", br, "type", "bridge"}) || !ip({"link", "set", br, "up"})) {
    ip({"link", "del", br});
    return false;
  }
  segments_[seg] = id;
  return true;
}

std::string Air::apBridgeOf(const Node& n) const {
  if (n.isRouter() && !n.segment.empty()) return segBridge(n.segment);
  return "a" + std::to_string(n.id);
}

int Air::signalBetween(const Node& a, const Node& b) const {
  auto key = a.name < b.name ? std::make_pair(a.name, b.name) : std::make_pair(b.name, a.name);
  auto it = overrides_.find(key);
  if (it != overrides_.end()) return it->second;
  return pathLossDbm(std::hypot(a.x - b.x, a.y - b.y));
}

int Air::radioChannel(const Node& n) const {
  if (n.assoc) return n.assoc->channel;
  if (n.ap) return n.ap->channel;
  return n.wlanChannel;
}

bool Air::beaconing(const Node& ap, int64_t nowMs) const {
  return ap.ap && ap.ifup && !offChannel(ap, nowMs);
}

int Air::startScan(const std::string& node, long channel, std::string* err) {
  std::lock_guard<std::mutex> g(mu_);
  Node* n = findNode(node);
  if (!n || n->isRouter()) {
    *err = "unknown node";
    return -1;
  }
  if (!n->ifup) {
    *err = "no interface wlan0";
    return -1;
  }
  int dwell = scanDwellMs(channel);
  n->offChannelUntilMs = std::max(n->offChannelUntilMs, monoMs() + dwell);
  return dwell;
}

bool Air::ip(const std::vector<std::string>& args, bool quiet) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, quiet);
}

bool Air::run(std::vector<std::string> argv, bool quiet) {
  std::string out;
  int rc = runCommand(argv, &out);
  if (rc != 0 && !quiet) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    log_.log("command failed (%d): %s: %s", rc, cmd.c_str(), out.c_str());
    return false;
  }
  return rc == 0;
}

void Air::dropAssociation(Node& sta, const char* why) {
  if (!sta.assoc) return;
  log_.log("%s: association with %s dropped (%s)", sta.name.c_str(), sta.assoc->apNode.c_str(),
           why);
  clearLinkQuality(sta);
  sta.assoc.reset();
  if (sta.ifup) ip({"link", "set", wlanPeer(sta), "nomaster"});
}

// Loss and rate of a station's association from its signal (or its
// override): random drops of bridged IPv4 in both directions through an
// iptables chain of its own (statistic match on physdev, bridge netfilter
// on), a token bucket on both ends of its veth. The kernel has no netem.
void Air::applyLinkQuality(Node& sta, int sig) {
  if (!sta.assoc) return;
  LinkQuality q = sta.linkOverride.value_or(LinkQuality{lossPerMille(sig), rateMbps(sig) * 1000});
  sta.assoc->lossPerMille = q.lossPerMille;
  sta.assoc->rateKbit = q.rateKbit;
  std::string w = wlanPeer(sta);
  if (!lossChecked_) {
    lossChecked_ = true;
    lossAvailable_ = writeSetting("/proc/sys/net/bridge/bridge-nf-call-iptables", "1\n") &&
                     run({"iptables", "-w", "-L", "FORWARD", "-n"}, true);
    log_.log("random loss on links: %s", lossAvailable_
                                             ? "iptables statistic on bridged traffic"
                                             : "unavailable (no iptables or bridge netfilter)");
  }
  if (lossAvailable_) {
    std::string chain = "corvel-" + w;
    if (!sta.lossChain) {
      sta.lossChain = run({"iptables", "-w", "-N", chain}) &&
                      run({"iptables", "-w", "-A", "FORWARD", "-m", "physdev", "--physdev-in", w,
                           "-j", chain}) &&
                      run({"iptables", "-w", "-A", "FORWARD", "-m", "physdev", "--physdev-out", w,
                           "--physdev-is-bridged", "-j", chain});
    }
    run({"iptables", "-w", "-F", chain});
    if (q.lossPerMille > 0) {
      char p[16];
      std::snprintf(p, sizeof p, "%.3f", q.lossPerMille / 1000.0);
      run({"iptables", "-w", "-A", chain, "-m", "statistic", "--mode", "random", "--probability", p,
           "-j", "DROP"});
    }
  }
  if (q.rateKbit > 0) {
    std::string rate = std::to_string(q.rateKbit) + "kbit";
    std::string burst = std::to_string(std::max(3000, q.rateKbit * 1000 / 8 / 250));
    std::vector<std::string> tbf{"qdisc", "replace", "dev",   w,     "root",    "tbf",
                                 "rate",  rate,      "burst", burst, "latency", "200ms"};
    std::vector<std::string> down{"tc"};
    down.insert(down.end(), tbf.begin(), tbf.end());
    run(down);
    if (sta.initPid > 0) {
      std::vector<std::string> up{"nsenter",
                                  "--net=/proc/" + std::to_string(sta.initPid) + "/ns/net", "tc"};
      tbf[3] = "wlan0";
      up.insert(up.end(), tbf.begin(), tbf.end());
      run(up);
    }
  } else {
    run({"tc", "qdisc", "del", "dev", w, "root"}, true);
    if (sta.initPid > 0)
      run({"nsenter", "--net=/proc/" + std::to_string(sta.initPid) + "/ns/net", "tc", "qdisc",
           "del", "dev", "wlan0", "root"},
          true);
  }
}

void Air::clearLinkQuality(Node& sta) {
  if (sta.lossChain) run({"iptables", "-w", "-F", "corvel-" + wlanPeer(sta)}, true);
  if (!sta.ifup) return;
  run({"tc", "qdisc", "del", "dev", wlanPeer(sta), "root"}, true);
  if (sta.initPid > 0)
    run({"nsenter", "--net=/proc/" + std::to_string(sta.initPid) + "/ns/net", "tc", "qdisc", "del",
         "dev", "wlan0", "root"},
        true);
}

// Everything the driver held goes away: interfaces, access point, user data,
// association and monitor mode.
void Air::dropNodeRadio(Node& n) {
  if (n.isRouter()) return;
  if (n.ifup) {
    // The veths are gone already when the node's namespace went away.
    ip({"link", "del", wlanPeer(n)}, true);
    ip({"link", "del", p2pPeer(n)}, true);
    ip({"link", "del", apBridgeOf(n)});
  }
  n.ifup = false;
  n.ap.reset();
  n.userData.clear();
  if (n.lossChain) run({"iptables", "-w", "-F", "corvel-" + wlanPeer(n)}, true);
  n.assoc.reset();
  n.monitor = false;
  n.offChannelUntilMs = 0;
}

void Air::applyCable(Node& n) {
  if (n.isRouter() || n.initPid == 0) return;
  bool up = n.cableUp && !n.segment.empty();
  ip({"link", "set", ethPeer(n), up ? "up" : "down"});
}

// Starts the node's sandbox. The lock is let go while the main thread
// clones the node (it needs the lock for its own work meanwhile).
bool Air::startNode(const std::string& name, std::unique_lock<std::mutex>& lk, std::string* err) {
  Node* n = findNode(name);
  if (!n || n->starting) {
    *err = "node is starting";
    return false;
  }
  std::string nodeDir = cfg_.stateDir + "/nodes/" + n->name;
  makeDirs(nodeDir);
  SpawnRequest req;
  req.logPath = nodeDir + "/node.log";
  req.argv = {cfg_.libexecDir + "/corvel-emu-init",
              "--state",
              cfg_.stateDir,
              "--node",
              n->name,
              "--config",
              n->configDir,
              "--libexec",
              cfg_.libexecDir,
              "--"};
  req.argv.insert(req.argv.end(), n->appArgv.begin(), n->appArgv.end());
  n->starting = true;
  lk.unlock();
  SpawnResult sr = spawner_(req);
  lk.lock();
  UniqueFd sync(sr.syncFd);
  n = findNode(name);
  if (n) n->starting = false;
  if (sr.pid <= 0) {
    *err = "spawn failed: " + sr.error;
    return false;
  }
  if (!n) {
    ::kill(sr.pid, SIGKILL);
    *err = "node removed while starting";
    return false;
  }
  n->initPid = sr.pid;
  n->lastExit = -1;
  std::vector<std::string> add{"link",      "add",
                               ethPeer(*n), "type",
                               "veth",      "peer",
                               "name",      "eth0",
                               "address",   nodeMac(n->name, NodeIf::Eth0),
                               "netns",     std::to_string(sr.pid)};
  if (!ip(add)) {
    ::kill(sr.pid, SIGKILL);
    *err = "cannot create eth0";
    return false;
  }
  if (!n->segment.empty()) ip({"link", "set", ethPeer(*n), "master", segBridge(n->segment)});
  applyCable(*n);
  char go = 'g';
  if (::write(sync.get(), &go, 1) != 1) {
    ::kill(sr.pid, SIGKILL);
    *err = "node init vanished";
    return false;
  }
  log_.log("%s: started (pid %d)", n->name.c_str(), static_cast<int>(sr.pid));
  return true;
}

bool Air::killNode(Node& n, std::unique_lock<std::mutex>& lk) {
  if (n.initPid <= 0) return true;
  std::string name = n.name;
  ::kill(n.initPid, SIGKILL);
  for (int i = 0; i < 300; ++i) {
    lk.unlock();
    sleepMs(10);
    lk.lock();
    Node* cur = findNode(name);
    if (!cur || cur->initPid == 0) return true;
  }
  return false;
}

void Air::childExited(pid_t pid, int status) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [name, n] : nodes_) {
    if (n.initPid != pid) continue;
    n.initPid = 0;
    n.lastExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    log_.log("%s: node ended (status %d)", name.c_str(), n.lastExit);
    dropNodeRadio(n);
    return;
  }
}

// One beacon interval: a station hears its access point's beacon when the
// access point is up and on the station's channel (its radio not away
// scanning), in range, and the station's own radio is listening there. A
// station drops the link after kMissedBeaconsTolerated misses in a row.
void Air::beaconTick() {
  std::lock_guard<std::mutex> g(mu_);
  int64_t now = monoMs();
  for (auto& [name, sta] : nodes_) {
    if (!sta.assoc) continue;
    Node* ap = findNode(sta.assoc->apNode);
    bool ok = ap && beaconing(*ap, now) && radioChannel(*ap) == sta.assoc->channel &&
              heard(signalBetween(sta, *ap)) && !sta.monitor && sta.ifup && !offChannel(sta, now);
    if (ok)
      sta.assoc->missedBeacons = 0;
    else if (++sta.assoc->missedBeacons >= kMissedBeaconsTolerated)
      dropAssociation(sta, "beacon lost");
  }
}

void Air::shutdown() {
  std::unique_lock<std::mutex> lk(mu_);
  for (auto& [name, n] : nodes_)
    if (n.initPid > 0) ::kill(n.initPid, SIGKILL);
  for (int i = 0; i < 300; ++i) {
    bool any = false;
    for (auto& [name, n] : nodes_) any = any || n.initPid > 0;
    if (!any) break;
    lk.unlock();
    sleepMs(10);
    lk.lock();
  }
  for (auto& [name, n] : nodes_) {
    if (n.isRouter() && n.segment.empty()) ip({"link", "del", apBridgeOf(n)});
    dropNodeRadio(n);
  }
  for (auto& [seg, id] : segments_) ip({"link", "del", "s" + std::to_string(id)});
  segments_.clear();
  log_.log("air shut down");
}

std::string Air::doIfUp(const Lines& w, pid_t peerPid) {
  Node* n = findNode(w[1]);
  if (!n || n->isRouter()) return errReply("unknown node");
  if (n->ifup) return okReply();
  pid_t target = n->initPid > 0 ? n->initPid : peerPid;
  if (target <= 0) return errReply("no network namespace for node");
  std::string pid = std::to_string(target);
  bool ok = ip({"link", "add", wlanPeer(*n), "type", "veth", "peer", "name", "wlan0", "address",
                nodeMac(n->name, NodeIf::Wlan0), "netns", pid}) &&
            ip({"link", "add", p2pPeer(*n), "type", "veth", "peer", "name", "p2p0", "address",
                nodeMac(n->name, NodeIf::P2p0), "netns", pid}) &&
            ip({"link", "add", apBridgeOf(*n), "type", "bridge"}) &&
            ip({"link", "set", p2pPeer(*n), "master", apBridgeOf(*n)}) &&
            ip({"link", "set", apBridgeOf(*n), "up"}) && ip({"link", "set", p2pPeer(*n), "up"}) &&
            ip({"link", "set", wlanPeer(*n), "up"});
  if (!ok) {
    ip({"link", "del", wlanPeer(*n)});
    ip({"link", "del", p2pPeer(*n)});
    ip({"link", "del", apBridgeOf(*n)});
    return errReply("cannot create the driver's interfaces");
  }
  n->ifup = true;
  n->monitor = false;
  n->userData.clear();
  log_.log("%s: driver loaded (wlan0 %s, p2p0 %s)", n->name.c_str(),
           nodeMac(n->name, NodeIf::Wlan0).c_str(), nodeMac(n->name, NodeIf::P2p0).c_str());
  return okReply();
}

std::string Air::doIfDown(const Lines& w) {
  Node* n = findNode(w[1]);
  if (!n || n->isRouter()) return errReply("unknown node");
  dropNodeRadio(*n);
  log_.log("%s: driver unloaded", n->name.c_str());
  return okReply();
}

std::string Air::doApStart(const Lines& w) {
  // AP_START <node> <channel> <wpa> <hidden> <ssid-hex> <psk-hex>
  if (w.size() != 7) return errReply("usage: AP_START node channel wpa hidden ssid psk");
  Node* n = findNode(w[1]);
  if (!n || n->isRouter()) return errReply("unknown node");
  if (!n->ifup) return errReply("no interface p2p0");
  long ch, wpa, hidden;
  if (!toInt(w[2], &ch) || channelToMhz(static_cast<int>(ch)) == 0) return errReply("bad channel");
  if (!toInt(w[3], &wpa) || !toInt(w[4], &hidden) || !isHex(w[5]) || !isHex(w[6]))
    return errReply("bad arguments");
  if (n->ap) return errReply("busy");
  AccessPoint ap;
  ap.channel = static_cast<int>(ch);
  ap.wpa = wpa != 0;
  ap.hidden = static_cast<int>(hidden);
  ap.ssid = hexDecode(w[5]);
  ap.psk = hexDecode(w[6]);
  n->ap = ap;
  log_.log("%s: access point up on channel %ld (%s, %s)", n->name.c_str(), ch,
           ap.wpa ? "wpa" : "open", ap.hidden ? "hidden" : "visible");
  if (radioChannel(*n) != ap.channel)
    log_.log("%s: access point beacons on channel %d, its station's", n->name.c_str(),
             radioChannel(*n));
  return okReply();
}

std::string Air::doScan(const Lines& w) {
  // SCAN <node> <channel> [<mac>,...]
  if (w.size() < 3 || w.size() > 4) return errReply("usage: SCAN node channel [macs]");
  long ch;
  if (!toInt(w[2], &ch)) return errReply("bad channel");
  std::vector<std::string> macs;
  if (w.size() == 4) {
    size_t i = 0;
    while (i <= w[3].size()) {
      size_t j = w[3].find(',', i);
      if (j == std::string::npos) j = w[3].size();
      std::string m = w[3].substr(i, j - i);
      uint8_t b[6];
      if (!m.empty()) {
        if (!macFromText(m, b)) return errReply("bad mac");
        if (m != "00:00:00:00:00:00") macs.push_back(macToText(b));
      }
      i = j + 1;
    }
  }
  std::string err;
  int dwell = startScan(w[1], ch, &err);
  if (dwell < 0) return errReply(err);
  sleepMs(dwell);
  std::lock_guard<std::mutex> g(mu_);
  Node* n = findNode(w[1]);
  if (!n || !n->ifup) return errReply("no interface wlan0");
  log_.log("%s: scan of channel %ld (%d ms)", n->name.c_str(), ch, dwell);
  struct Heard {
    int sig;
    std::string line;
  };
  std::vector<Heard> found;
  for (auto& [name, ap] : nodes_) {
    if (&ap == n || !ap.ap || !ap.ifup) continue;
    int apch = radioChannel(ap);
    if (ch != 0 && apch != ch) continue;
    std::string bssid = bssidOf(ap);
    if (!macs.empty() && std::find(macs.begin(), macs.end(), bssid) == macs.end()) continue;
    int sig = signalBetween(*n, ap);
    if (!heard(sig)) continue;
    found.push_back({sig, "BSS " + bssid + " " + std::to_string(apch) + " " + std::to_string(sig) +
                              " " + (ap.ap->wpa ? "1" : "0") + " " + (ap.ap->hidden ? "1" : "0") +
                              " " + hexEncode(ap.ap->ssid) + " " + hexEncode(ap.userData)});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Heard& a, const Heard& b) { return a.sig > b.sig; });
  if (found.size() > 14) found.resize(14);
  Lines out;
  for (auto& h : found) out.push_back(h.line);
  return okReply(out);
}

std::string Air::doAssoc(const Lines& w) {
  // ASSOC <node> <bssid> <psk-hex or ->
  if (w.size() != 4 || !isHex(w[3])) return errReply("usage: ASSOC node bssid psk");
  uint8_t b[6];
  if (!macFromText(w[2], b)) return errReply("bad bssid");
  std::string bssid = macToText(b);
  std::string psk = hexDecode(w[3]);
  {
    std::lock_guard<std::mutex> g(mu_);
    Node* n = findNode(w[1]);
    if (!n || n->isRouter()) return errReply("unknown node");
    if (!n->ifup) return errReply("no interface wlan0");
  }
  sleepMs(kAssocDelayMs);
  std::lock_guard<std::mutex> g(mu_);
  Node* sta = findNode(w[1]);
  if (!sta || !sta->ifup) return errReply("no interface wlan0");
  if (sta->monitor) return errReply("wlan0 is in monitor mode");
  Node* ap = findByBssid(bssid);
  if (!ap || !ap->ifup) return errReply("no access point " + bssid);
  if (ap == sta) return errReply("cannot join own access point");
  int sig = signalBetween(*sta, *ap);
  if (!heard(sig)) return errReply("access point out of range");
  if (ap->ap->wpa) {
    if (psk.empty()) return errReply("access point requires a key");
    if (psk != ap->ap->psk) return errReply("wrong key");
  } else if (!psk.empty()) {
    return errReply("access point is open");
  }
  if (sta->assoc) dropAssociation(*sta, "joining another access point");
  if (!ip({"link", "set", wlanPeer(*sta), "master", apBridgeOf(*ap)}))
    return errReply("cannot join the access point's segment");
  Association a;
  a.apNode = ap->name;
  a.channel = radioChannel(*ap);
  int before = radioChannel(*sta);
  sta->assoc = a;
  applyLinkQuality(*sta, sig);
  log_.log("%s: associated with %s (%s, %d dBm, channel %d, loss %d.%d %%, %d kbit/s)",
           sta->name.c_str(), ap->name.c_str(), bssid.c_str(), sig, a.channel,
           sta->assoc->lossPerMille / 10, sta->assoc->lossPerMille % 10, sta->assoc->rateKbit);
  if (sta->ap && before != a.channel)
    log_.log("%s: access point follows its station to channel %d", sta->name.c_str(), a.channel);
  return okReply();
}

std::string Air::doStations(const Lines& w) {
  Node* n = findNode(w[1]);
  if (!n) return errReply("unknown node");
  Lines out;
  for (auto& [name, sta] : nodes_) {
    if (sta.assoc && sta.assoc->apNode == n->name)
      out.push_back("STA " + nodeMac(sta.name, NodeIf::Wlan0) + " " +
                    std::to_string(signalBetween(sta, *n)));
  }
  int apsig = 0;
  if (n->assoc) {
    Node* ap = findNode(n->assoc->apNode);
    if (ap) apsig = signalBetween(*n, *ap);
  }
  out.push_back("APSIG " + std::to_string(apsig));
  return okReply(out);
}

std::string Air::doBestChannel(const Lines& w) {
  long last;
  if (w.size() != 3 || !toInt(w[2], &last) || last <= 0)
    return errReply("usage: BEST_CHANNEL node lastch");
  std::string err;
  int dwell = startScan(w[1], 0, &err);
  if (dwell < 0) return errReply(err);
  sleepMs(dwell);
  std::lock_guard<std::mutex> g(mu_);
  Node* n = findNode(w[1]);
  if (!n) return errReply("unknown node");
  std::vector<int> candidates;
  if (last >= 36) {
    for (int c = 36; c <= last; c += 4) candidates.push_back(c);
  } else {
    for (int c = 1; c <= last; ++c) candidates.push_back(c);
  }
  int best = candidates.front();
  int bestUse = 1 << 30;
  for (int c : candidates) {
    int use = 0;
    for (auto& [name, ap] : nodes_)
      if (&ap != n && ap.ap && ap.ifup && radioChannel(ap) == c && heard(signalBetween(*n, ap)))
        ++use;
    if (use < bestUse) {
      bestUse = use;
      best = c;
    }
  }
  return okReply({"CHANNEL " + std::to_string(best)});
}

std::string Air::doNodeAdd(const Lines& w, std::unique_lock<std::mutex>& lk) {
  // NODE_ADD <name> <kind> <x> <y> <segment|-> <configdir-hex> [<argv-hex>...]
  if (w.size() < 7) return errReply("usage: NODE_ADD name kind x y segment configdir argv...");
  if (!validName(w[1])) return errReply("bad node name");
  if (w[2] != "recorder" && w[2] != "camera" && w[2] != "node") return errReply("bad kind");
  double x, y;
  if (!toDouble(w[3], &x) || !toDouble(w[4], &y)) return errReply("bad position");
  if (w[5] != "-" && !validName(w[5])) return errReply("bad segment name");
  for (size_t i = 6; i < w.size(); ++i)
    if (!isHex(w[i])) return errReply("bad argument encoding");
  if (findNode(w[1])) return errReply("node exists");
  Node n;
  n.name = w[1];
  n.id = nextId_++;
  n.kind = w[2];
  n.x = x;
  n.y = y;
  n.configDir = hexDecode(w[6]);
  if (n.configDir.empty() || n.configDir[0] != '/') return errReply("config dir must be absolute");
  for (size_t i = 7; i < w.size(); ++i) n.appArgv.push_back(hexDecode(w[i]));
  if (w[5] != "-") {
    n.segment = w[5];
    if (!ensureSegment(n.segment)) return errReply("cannot create segment");
  }
  std::string name = n.name;
  nodes_.emplace(name, std::move(n));
  std::string err;
  if (!startNode(name, lk, &err)) {
    Node* left = findNode(name);
    if (left && left->initPid > 0) killNode(*left, lk);
    nodes_.erase(name);
    return errReply(err);
  }
  return okReply();
}

std::string Air::doRouterAdd(const Lines& w) {
  // ROUTER_ADD <name> <x> <y> <channel> <wpa> <ssid-hex> <psk-hex> <segment|-> [<userdata-hex>]
  if (w.size() != 9 && w.size() != 10)
    return errReply("usage: ROUTER_ADD name x y channel wpa ssid psk segment [userdata]");
  if (w.size() == 10 && !isHex(w[9])) return errReply("bad user data");
  if (!validName(w[1])) return errReply("bad router name");
  double x, y;
  long ch, wpa;
  if (!toDouble(w[2], &x) || !toDouble(w[3], &y)) return errReply("bad position");
  if (!toInt(w[4], &ch) || channelToMhz(static_cast<int>(ch)) == 0) return errReply("bad channel");
  if (!toInt(w[5], &wpa) || !isHex(w[6]) || !isHex(w[7])) return errReply("bad arguments");
  if (w[8] != "-" && !validName(w[8])) return errReply("bad segment name");
  if (findNode(w[1])) return errReply("node exists");
  Node n;
  n.name = w[1];
  n.id = nextId_++;
  n.kind = "router";
  n.x = x;
  n.y = y;
  n.ifup = true;
  AccessPoint ap;
  ap.channel = static_cast<int>(ch);
  ap.wpa = wpa != 0;
  ap.ssid = hexDecode(w[6]);
  ap.psk = hexDecode(w[7]);
  if (ap.ssid.empty() || ap.ssid.size() > 32) return errReply("bad ssid");
  if (ap.wpa && (ap.psk.size() < 8 || ap.psk.size() > 63))
    return errReply("passphrase must have 8..63 characters");
  n.ap = ap;
  if (w.size() == 10) {  // a rogue: beacons with forged user data
    n.userData = hexDecode(w[9]);
    n.userData = n.userData.substr(0, std::min(n.userData.find('\0'), size_t{2047}));
  }
  if (w[8] != "-") {
    n.segment = w[8];
    if (!ensureSegment(n.segment)) return errReply("cannot create segment");
  }
  std::string br = apBridgeOf(n);
  if (n.segment.empty() &&
      (!ip({"link", "add", br, "type", "bridge"}) || !ip({"link", "set", br, "up"})))
    return errReply("cannot create the router's bridge");
  log_.log("%s: router on channel %ld", n.name.c_str(), ch);
  nodes_.emplace(n.name, std::move(n));
  return okReply();
}

std::string Air::doNodes() {
  Lines out;
  for (auto& [name, n] : nodes_) {
    std::string parent = "-";
    int sig = 0;
    std::string quality = " loss=- rate=-";
    if (n.assoc) {
      parent = n.assoc->apNode;
      if (Node* ap = findNode(parent)) sig = signalBetween(n, *ap);
      quality = " loss=" + std::to_string(n.assoc->lossPerMille) +
                " rate=" + std::to_string(n.assoc->rateKbit);
    }
    std::string l =
        "NODE name=" + n.name + " kind=" + n.kind + " pid=" + std::to_string(n.initPid) +
        " exit=" + std::to_string(n.lastExit) + " x=" + fmtDouble(n.x) + " y=" + fmtDouble(n.y) +
        " ifup=" + (n.ifup ? "1" : "0") + " seg=" + (n.segment.empty() ? "-" : n.segment) +
        " cable=" + (n.cableUp ? "up" : "down") + " monitor=" + (n.monitor ? "1" : "0") +
        " wlanch=" + std::to_string(n.wlanChannel) + " wlan=" + nodeMac(n.name, NodeIf::Wlan0) +
        " bssid=" + bssidOf(n);
    if (n.ap)
      l += " ap=1 apch=" + std::to_string(n.ap->channel) + " wpa=" + (n.ap->wpa ? "1" : "0") +
           " hidden=" + std::to_string(n.ap->hidden) + " ssid=" + hexEncode(n.ap->ssid);
    else
      l += " ap=0";
    l += " ud=" + hexEncode(n.userData) + " parent=" + parent + " sig=" + std::to_string(sig) +
         " radioch=" + std::to_string(radioChannel(n)) + quality +
         " linkq=" + (n.linkOverride ? "set" : "auto");
    out.push_back(l);
  }
  for (auto& [a, b] : overrides_)
    out.push_back("LINK " + a.first + " " + a.second + " " + std::to_string(b));
  return okReply(out);
}

std::string Air::doInject(const Lines& w) {
  // INJECT <node> <channel> <hex>
  long ch;
  if (w.size() != 4 || !toInt(w[2], &ch) || !isHex(w[3]) || w[3] == "-")
    return errReply("usage: INJECT node channel hex");
  Node* n = findNode(w[1]);
  if (!n || n->isRouter()) return errReply("unknown node");
  if (!n->ifup) return errReply("no interface wlan0");
  if (!n->monitor || n->wlanChannel != ch) return errReply("node is not listening on that channel");
  std::string frame = hexDecode(w[3]);
  if (frame.size() > 1514) return errReply("frame too long");
  std::string ifname = "w" + std::to_string(n->id);
  UniqueFd s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!s.valid()) return errReply(std::string("socket: ") + std::strerror(errno));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
  sll.sll_halen = 6;
  if (sll.sll_ifindex == 0) return errReply("no peer interface");
  ssize_t r = ::sendto(s.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&sll),
                       sizeof sll);
  if (r != static_cast<ssize_t>(frame.size()))
    return errReply(std::string("send: ") + std::strerror(errno));
  log_.log("%s: injected %zu bytes on channel %ld", n->name.c_str(), frame.size(), ch);
  return okReply();
}

std::string Air::doLinkQuality(const Lines& w) {
  // LINKQ <station> <loss per mille> <rate kbit/s, 0 = unlimited> | LINKQ <station> auto
  Node* n = findNode(w.size() >= 2 ? w[1] : std::string());
  if (!n || n->isRouter()) return errReply("unknown node");
  if (w.size() == 3 && w[2] == "auto") {
    n->linkOverride.reset();
  } else {
    long loss, rate;
    if (w.size() != 4 || !toInt(w[2], &loss) || !toInt(w[3], &rate) || loss < 0 || loss > 1000 ||
        rate < 0 || rate > 10000000)
      return errReply("usage: LINKQ node loss-per-mille rate-kbit | LINKQ node auto");
    n->linkOverride = LinkQuality{static_cast<int>(loss), static_cast<int>(rate)};
  }
  if (n->assoc)
    if (Node* ap = findNode(n->assoc->apNode)) applyLinkQuality(*n, signalBetween(*n, *ap));
  return okReply();
}

std::string Air::handle(const std::string& line, pid_t peerPid) {
  Lines w = splitWords(line);
  if (w.empty()) return errReply("empty request");
  const std::string& cmd = w[0];
  auto need = [&](size_t n) { return w.size() == n; };

  // Requests that wait (modelled delays) lock by themselves.
  if (cmd == "SCAN") return doScan(w);
  if (cmd == "ASSOC") return doAssoc(w);
  if (cmd == "BEST_CHANNEL") return doBestChannel(w);

  std::unique_lock<std::mutex> lk(mu_);
  if (cmd == "PING") return okReply();
  if (cmd == "IFUP" && w.size() >= 2) return doIfUp(w, peerPid);
  if (cmd == "IFDOWN" && w.size() >= 2) return doIfDown(w);
  if (cmd == "AP_START") return doApStart(w);
  if (cmd == "AP_STOP" && need(2)) {
    Node* n = findNode(w[1]);
    if (!n || n->isRouter()) return errReply("unknown node");
    if (n->ap) log_.log("%s: access point down", n->name.c_str());
    n->ap.reset();
    return okReply();
  }
  if (cmd == "USERDATA_SET" && need(3)) {
    Node* n = findNode(w[1]);
    if (!n || n->isRouter()) return errReply("unknown node");
    if (!isHex(w[2])) return errReply("bad user data");
    std::string ud = hexDecode(w[2]);
    size_t nul = ud.find('\0');
    if (nul != std::string::npos) ud.resize(nul);
    if (ud.size() > 2047) ud.resize(2047);
    n->userData = ud;
    int level = 0, quality = 0;
    if (payloadLevel(ud, &level, &quality))
      log_.log("%s: user data set (%zu bytes, level %d quality %d)", n->name.c_str(), ud.size(),
               level, quality);
    else
      log_.log("%s: user data set (%zu bytes)", n->name.c_str(), ud.size());
    return okReply();
  }
  if (cmd == "DISASSOC" && need(2)) {
    Node* n = findNode(w[1]);
    if (!n) return errReply("unknown node");
    dropAssociation(*n, "disassociated");
    return okReply();
  }
  if (cmd == "STA_STATE" && need(2)) {
    Node* n = findNode(w[1]);
    if (!n) return errReply("unknown node");
    if (!n->assoc) return okReply({"NONE"});
    Node* ap = findNode(n->assoc->apNode);
    if (!ap) {
      dropAssociation(*n, "access point node gone");
      return okReply({"NONE"});
    }
    // An access point that stopped a moment ago keeps its station until
    // the beacon loss is noticed; its name is then unknown ("-").
    return okReply({"ASSOCIATED " + bssidOf(*ap) + " " + std::to_string(n->assoc->channel) + " " +
                    std::to_string(signalBetween(*n, *ap)) + " " +
                    (ap->ap ? hexEncode(ap->ap->ssid) : std::string("-"))});
  }
  if (cmd == "STATIONS" && need(2)) return doStations(w);
  if (cmd == "MONITOR" && need(4)) {
    Node* n = findNode(w[1]);
    long on, ch;
    if (!n || n->isRouter()) return errReply("unknown node");
    if (!toInt(w[2], &on) || !toInt(w[3], &ch) || ch < 0) return errReply("bad arguments");
    if (ch > 0 && channelToMhz(static_cast<int>(ch)) == 0) return errReply("bad channel");
    if (on && n->assoc) dropAssociation(*n, "monitor mode");
    if (n->monitor != (on != 0))
      log_.log("%s: wlan0 %s mode", n->name.c_str(), on ? "monitor" : "managed");
    n->monitor = on != 0;
    if (ch > 0) n->wlanChannel = static_cast<int>(ch);
    return okReply();
  }
  if (cmd == "IWSTATE" && need(3)) {
    // IWSTATE <node> <wlan0|p2p0> -> IW <mode> <channel> <bssid|-> <ssid-hex>
    Node* n = findNode(w[1]);
    if (!n || n->isRouter()) return errReply("unknown node");
    if (w[2] == "p2p0") {
      if (n->ap)
        return okReply({"IW 3 " + std::to_string(radioChannel(*n)) + " " + bssidOf(*n) + " " +
                        hexEncode(n->ap->ssid)});
      return okReply({"IW 2 0 - -"});
    }
    if (n->monitor) return okReply({"IW 6 " + std::to_string(n->wlanChannel) + " - -"});
    Node* ap = n->assoc ? findNode(n->assoc->apNode) : nullptr;
    if (ap && ap->ap)
      return okReply({"IW 2 " + std::to_string(n->assoc->channel) + " " + bssidOf(*ap) + " " +
                      hexEncode(ap->ap->ssid)});
    return okReply({"IW 2 " + std::to_string(n->wlanChannel) + " - -"});
  }
  if (cmd == "DRVLOG" && need(3)) {
    std::string text = hexDecode(w[2]);
    for (char& c : text)
      if (c < 0x20 || c == 0x7f) c = '.';
    log_.log("%s: driver: %s", w[1].c_str(), text.c_str());
    return okReply();
  }

  // Control requests of the CLI.
  if (cmd == "NODE_ADD") return doNodeAdd(w, lk);
  if (cmd == "ROUTER_ADD") return doRouterAdd(w);
  if (cmd == "SEG_ADD" && need(2)) {
    if (!validName(w[1])) return errReply("bad segment name");
    return ensureSegment(w[1]) ? okReply() : errReply("cannot create segment");
  }
  if (cmd == "NODES" && need(1)) return doNodes();
  if (cmd == "SEGMENTS" && need(1)) {
    Lines out;
    for (auto& [s, id] : segments_) out.push_back("SEG " + s + " s" + std::to_string(id));
    return okReply(out);
  }
  if (cmd == "NODE_PID" && need(2)) {
    Node* n = findNode(w[1]);
    if (!n || n->isRouter()) return errReply("unknown node");
    if (n->initPid <= 0) return errReply("node is not running");
    return okReply({"PID " + std::to_string(n->initPid)});
  }
  if ((cmd == "NODE_KILL" || cmd == "NODE_RESTART" || cmd == "NODE_START") && need(2)) {
    Node* n = findNode(w[1]);
    if (!n || n->isRouter()) return errReply("unknown node");
    if (cmd != "NODE_START" && !killNode(*n, lk)) return errReply("node does not stop");
    n = findNode(w[1]);
    if (!n) return errReply("node vanished");
    if (cmd == "NODE_KILL") return okReply();
    if (n->initPid > 0 || n->starting) return errReply("node is running");
    std::string err;
    if (!startNode(n->name, lk, &err)) return errReply(err);
    return okReply();
  }
  if (cmd == "NODE_DEL" && need(2)) {
    Node* n = findNode(w[1]);
    if (!n) return errReply("unknown node");
    if (n->isRouter()) {
      for (auto& [name, sta] : nodes_)
        if (sta.assoc && sta.assoc->apNode == n->name) dropAssociation(sta, "router removed");
      if (n->segment.empty()) ip({"link", "del", apBridgeOf(*n)});
    } else if (!killNode(*n, lk)) {
      return errReply("node does not stop");
    }
    nodes_.erase(w[1]);
    return okReply();
  }
  if (cmd == "MOVE" && need(4)) {
    Node* n = findNode(w[1]);
    double x, y;
    if (!n) return errReply("unknown node");
    if (!toDouble(w[2], &x) || !toDouble(w[3], &y)) return errReply("bad position");
    n->x = x;
    n->y = y;
    log_.log("%s: moved to %g,%g", n->name.c_str(), x, y);
    return okReply();
  }
  if (cmd == "LINK" && need(4)) {
    if (!findNode(w[1]) || !findNode(w[2]) || w[1] == w[2]) return errReply("unknown node");
    auto key = w[1] < w[2] ? std::make_pair(w[1], w[2]) : std::make_pair(w[2], w[1]);
    if (w[3] == "auto") {
      overrides_.erase(key);
      return okReply();
    }
    long dbm;
    if (!toInt(w[3], &dbm) || dbm > 0 || dbm < -200) return errReply("bad level");
    overrides_[key] = static_cast<int>(dbm);
    return okReply();
  }
  if (cmd == "CABLE" && need(3)) {
    Node* n = findNode(w[1]);
    if (!n || n->isRouter()) return errReply("unknown node");
    if (w[2] != "up" && w[2] != "down") return errReply("usage: CABLE node up|down");
    n->cableUp = w[2] == "up";
    applyCable(*n);
    log_.log("%s: cable %s", n->name.c_str(), w[2].c_str());
    return okReply();
  }
  if (cmd == "INJECT") return doInject(w);
  if (cmd == "LINKQ") return doLinkQuality(w);
  if (cmd == "SHUTDOWN" && need(1)) {
    shutdownRequested_ = true;
    return okReply();
  }
  return errReply("unknown request");
}

}  // namespace corvel_emu
