// Control requests of corvel-emu: nodes, routers, segments, positions,
// links, cables and the air's own end.
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "air.h"
#include "air_client.h"
#include "emu_util.h"
#include "requests.h"

namespace corvel_emu {

namespace {

constexpr size_t kMaxFrame = 1514;  // one Ethernet frame without its checksum

// %g keeps positions short, so 3.0 prints as 3 and 0.5 as 0.5.
std::string fmtDouble(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

std::string ping(Air&, Request&) { return okReply(); }

// NODE_ADD <name> <kind> <x> <y> <segment|-> <configdir-hex> [<argv-hex>...]
std::string nodeAdd(Air& air, Request& r) {
  // Every argument is checked before the node is added, so a rejected request leaves the registry
  // as it was. The table's minimum of 7 words guarantees w[6].
  const auto& w = r.words;
  if (!validName(w[1])) return errReply("bad node name");
  if (w[2] != "recorder" && w[2] != "camera" && w[2] != "node") return errReply("bad kind");
  double x, y;
  if (!toDouble(w[3], &x) || !toDouble(w[4], &y)) return errReply("bad position");
  if (w[5] != "-" && !validName(w[5])) return errReply("bad segment name");
  for (size_t i = 6; i < w.size(); ++i)
    if (!isHex(w[i])) return errReply("bad argument encoding");
  // Names are unique across radio nodes and routers, since both live in the same map.
  if (air.nodes.find(w[1])) return errReply("node exists");
  Node n;
  n.name = w[1];
  // The id is drawn before the config-dir check below, so a request rejected there still uses up
  // an id.
  n.id = air.nodes.newId();
  n.kind = w[2];
  n.x = x;
  n.y = y;
  n.configDir = hexDecode(w[6]);
  if (n.configDir.empty() || n.configDir[0] != '/') return errReply("config dir must be absolute");
  for (size_t i = 7; i < w.size(); ++i) n.appArgv.push_back(hexDecode(w[i]));
  if (w[5] != "-") {
    n.segment = w[5];
    // The segment is created before the node is added. If the start below fails, the node is
    // erased but the segment stays.
    if (!air.net.ensureSegment(air.nodes, n.segment)) return errReply("cannot create segment");
  }
  std::string name = n.name;
  air.nodes.add(std::move(n));
  std::string err;
  // start lets the lock go during the clone. If it fails after an init got a pid, that init is
  // killed and waited for before the node is erased, so its end is recorded against the node.
  if (!air.processes.start(name, r.lock, &err)) {
    Node* left = air.nodes.find(name);
    if (left && left->initPid > 0) air.processes.kill(*left, r.lock);
    air.nodes.erase(name);
    return errReply(err);
  }
  return okReply();
}

// ROUTER_ADD <name> <x> <y> <channel> <wpa> <ssid-hex> <psk-hex> <segment|-> [<userdata-hex>]
std::string routerAdd(Air& air, Request& r) {
  const auto& w = r.words;
  // The optional tenth word is the rogue's user data and is checked before anything else.
  if (w.size() == 10 && !isHex(w[9])) return errReply("bad user data");
  if (!validName(w[1])) return errReply("bad router name");
  double x, y;
  long ch, wpa;
  if (!toDouble(w[2], &x) || !toDouble(w[3], &y)) return errReply("bad position");
  // channelToMhz returning 0 is the test for an unknown channel number.
  if (!toInt(w[4], &ch) || channelToMhz(static_cast<int>(ch)) == 0) return errReply("bad channel");
  if (!toInt(w[5], &wpa) || !isHex(w[6]) || !isHex(w[7])) return errReply("bad arguments");
  if (w[8] != "-" && !validName(w[8])) return errReply("bad segment name");
  if (air.nodes.find(w[1])) return errReply("node exists");
  Node n;
  n.name = w[1];
  n.id = air.nodes.newId();
  n.kind = "router";
  n.x = x;
  n.y = y;
  // A router has no driver, so it is marked up at once. Scans and beacons consider only nodes with
  // ifup set.
  n.ifup = true;
  AccessPoint ap;
  ap.channel = static_cast<int>(ch);
  ap.wpa = wpa != 0;
  ap.ssid = hexDecode(w[6]);
  ap.psk = hexDecode(w[7]);
  // An SSID must decode to 1..32 bytes. A WPA passphrase must have 8..63 characters, and an open
  // router's psk is not checked.
  if (ap.ssid.empty() || ap.ssid.size() > 32) return errReply("bad ssid");
  if (ap.wpa && (ap.psk.size() < 8 || ap.psk.size() > 63))
    return errReply("passphrase must have 8..63 characters");
  n.ap = ap;
  if (w.size() == 10) {  // a rogue: beacons with forged user data
    n.userData = hexDecode(w[9]);
    // The user data is cut at its first NUL and at kMaxUserData. Without a NUL, find returns npos,
    // so min picks 2047.
    n.userData = n.userData.substr(0, std::min(n.userData.find('\0'), kMaxUserData));
  }
  if (w[8] != "-") {
    n.segment = w[8];
    if (!air.net.ensureSegment(air.nodes, n.segment)) return errReply("cannot create segment");
  }
  // A router without a segment gets a bridge of its own for its stations. One on a segment uses
  // the segment's bridge, which ensureSegment created.
  if (n.segment.empty() && !air.net.addBridge(air.nodes.apBridgeOf(n)))
    return errReply("cannot create the router's bridge");
  // The router is logged before add, because n is moved from afterwards.
  air.log.log("%s: router on channel %ld", n.name.c_str(), ch);
  air.nodes.add(std::move(n));
  return okReply();
}

std::string segAdd(Air& air, Request& r) {
  if (!validName(r.words[1])) return errReply("bad segment name");
  return air.net.ensureSegment(air.nodes, r.words[1]) ? okReply()
                                                      : errReply("cannot create segment");
}

std::string segments(Air& air, Request&) {
  std::vector<std::string> out;
  // Each segment is listed with its id after an "s" prefix.
  for (auto& [s, id] : air.nodes.segments()) out.push_back("SEG " + s + " s" + std::to_string(id));
  return okReply(out);
}

std::string nodesList(Air& air, Request&) {
  std::vector<std::string> out;
  for (auto& [name, n] : air.nodes.all()) {
    std::string parent = "-";
    // A node without an association reports sig 0, parent "-" and "loss=- rate=-".
    int sig = 0;
    std::string quality = " loss=- rate=-";
    if (n.assoc) {
      parent = n.assoc->apNode;
      // The access point node may be gone while the station still holds the association; sig then
      // stays 0.
      if (Node* ap = air.nodes.find(parent)) sig = air.radio.signalBetween(n, *ap);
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
         " radioch=" + std::to_string(RadioModel::radioChannel(n)) + quality +
         " linkq=" + (n.linkOverride ? "set" : "auto");
    out.push_back(l);
  }
  // Signal overrides follow the node lines as LINK lines, one per sorted pair.
  for (auto& [a, b] : air.radio.overrides())
    out.push_back("LINK " + a.first + " " + a.second + " " + std::to_string(b));
  return okReply(out);
}

std::string nodePid(Air& air, Request& r) {
  Node* n = radioNode(air, r.words[1]);
  if (!n) return errReply("unknown node");
  if (n->initPid <= 0) return errReply("node is not running");
  return okReply({"PID " + std::to_string(n->initPid)});
}

// NODE_KILL, NODE_START, NODE_RESTART: kill, start, or both.
std::string nodeRun(Air& air, Request& r) {
  // NODE_KILL and NODE_RESTART kill first. kill lets the lock go while waiting, so the node is
  // looked up again afterwards.
  const std::string& verb = r.words[0];
  Node* n = radioNode(air, r.words[1]);
  if (!n) return errReply("unknown node");
  if (verb != "NODE_START" && !air.processes.kill(*n, r.lock))
    return errReply("node does not stop");
  n = air.nodes.find(r.words[1]);
  if (!n) return errReply("node vanished");
  if (verb == "NODE_KILL") return okReply();
  // NODE_START is refused for a node that runs or is starting. After a successful kill, initPid is
  // 0, so a restart passes this check.
  if (n->initPid > 0 || n->starting) return errReply("node is running");
  std::string err;
  if (!air.processes.start(n->name, r.lock, &err)) return errReply(err);
  return okReply();
}

std::string nodeDel(Air& air, Request& r) {
  Node* n = air.nodes.find(r.words[1]);
  if (!n) return errReply("unknown node");
  // A router has no init: its stations are dropped, and a router without a segment also loses its
  // own bridge. Any other node is killed, and the lock is let go until its end is recorded.
  if (n->isRouter()) {
    for (auto& [name, sta] : air.nodes.all())
      if (sta.assoc && sta.assoc->apNode == n->name) air.dropAssociation(sta, "router removed");
    if (n->segment.empty()) air.net.delLink(air.nodes.apBridgeOf(*n));
  } else if (!air.processes.kill(*n, r.lock)) {
    return errReply("node does not stop");
  }
  // The node is erased by the request's name, since kill may have let the lock go in the meantime.
  air.nodes.erase(r.words[1]);
  return okReply();
}

std::string move(Air& air, Request& r) {
  Node* n = air.nodes.find(r.words[1]);
  double x, y;
  if (!n) return errReply("unknown node");
  if (!toDouble(r.words[2], &x) || !toDouble(r.words[3], &y)) return errReply("bad position");
  n->x = x;
  n->y = y;
  air.log.log("%s: moved to %g,%g", n->name.c_str(), x, y);
  return okReply();
}

std::string link(Air& air, Request& r) {
  const auto& w = r.words;
  // Both nodes must exist and differ, because a node has no link to itself.
  if (!air.nodes.find(w[1]) || !air.nodes.find(w[2]) || w[1] == w[2])
    return errReply("unknown node");
  if (w[3] == "auto") {
    air.radio.clearOverride(w[1], w[2]);
    return okReply();
  }
  long dbm;
  // A level is accepted from -200 to 0 dBm.
  if (!toInt(w[3], &dbm) || dbm > 0 || dbm < -200) return errReply("bad level");
  air.radio.setOverride(w[1], w[2], static_cast<int>(dbm));
  return okReply();
}

std::string cable(Air& air, Request& r) {
  Node* n = radioNode(air, r.words[1]);
  if (!n) return errReply("unknown node");
  const std::string& state = r.words[2];
  if (state != "up" && state != "down") return errReply("usage: CABLE node up|down");
  n->cableUp = state == "up";
  // applyCable pushes the new cableUp state to the node's eth0.
  air.net.applyCable(*n);
  air.log.log("%s: cable %s", n->name.c_str(), state.c_str());
  return okReply();
}

// INJECT <node> <channel> <hex>
std::string inject(Air& air, Request& r) {
  const auto& w = r.words;
  long ch;
  // "-" passes isHex but carries no frame, so it is refused here.
  if (!toInt(w[2], &ch) || !isHex(w[3]) || w[3] == "-")
    return errReply("usage: INJECT node channel hex");
  Node* n = radioNode(air, w[1]);
  if (!n) return errReply("unknown node");
  if (!n->ifup) return errReply("no interface wlan0");
  // Frames go only to a node in monitor mode whose wlan0 listens on exactly the given channel.
  if (!n->monitor || n->wlanChannel != ch) return errReply("node is not listening on that channel");
  std::string frame = hexDecode(w[3]);
  if (frame.size() > kMaxFrame) return errReply("frame too long");
  // A raw packet socket sends the frame unchanged out of the air-side peer of the node's wlan0.
  UniqueFd s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!s.valid()) return errReply(std::string("socket: ") + std::strerror(errno));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = static_cast<int>(if_nametoindex(wlanPeer(*n).c_str()));
  sll.sll_halen = 6;
  // if_nametoindex returns 0 when the peer interface does not exist.
  if (sll.sll_ifindex == 0) return errReply("no peer interface");
  ssize_t sent = ::sendto(s.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&sll),
                          sizeof sll);
  // A short send counts as failure, just like an error.
  if (sent != static_cast<ssize_t>(frame.size()))
    return errReply(std::string("send: ") + std::strerror(errno));
  air.log.log("%s: injected %zu bytes on channel %ld", n->name.c_str(), frame.size(), ch);
  return okReply();
}

// LINKQ <station> <loss per mille> <rate kbit/s, 0 = unlimited> | LINKQ <station> auto
std::string linkQuality(Air& air, Request& r) {
  const auto& w = r.words;
  // The table allows LINKQ with a single word, so w[1] is checked here. An empty name finds no
  // node.
  Node* n = radioNode(air, w.size() >= 2 ? w[1] : std::string());
  if (!n) return errReply("unknown node");
  // "auto" clears the override, so loss and rate derive from the signal level again.
  if (w.size() == 3 && w[2] == "auto") {
    n->linkOverride.reset();
  } else {
    long loss, rate;
    // Loss ranges over 0..1000 per mille, and rate over 0..10,000,000 kbit/s, where 0 means
    // unlimited. Exactly four words are needed for a forced value.
    if (w.size() != 4 || !toInt(w[2], &loss) || !toInt(w[3], &rate) || loss < 0 || loss > 1000 ||
        rate < 0 || rate > 10000000)
      return errReply("usage: LINKQ node loss-per-mille rate-kbit | LINKQ node auto");
    n->linkOverride = LinkQuality{static_cast<int>(loss), static_cast<int>(rate)};
  }
  // An associated station gets the new quality at once. A station without an association is
  // affected only when it next joins, where ASSOC calls applyLinkQuality.
  if (n->assoc)
    if (Node* ap = air.nodes.find(n->assoc->apNode))
      air.applyLinkQuality(*n, air.radio.signalBetween(*n, *ap));
  return okReply();
}

std::string shutdown(Air& air, Request&) {
  // Only the shutdown request is recorded here; the reply goes out before the air acts on it.
  air.requestShutdown();
  return okReply();
}

}  // namespace

const std::vector<RequestSpec>& controlRequests() {
  // minWords and maxWords count the verb, so MOVE name x y is 4 words. A null usage turns a wrong
  // word count into "unknown request".
  static const std::vector<RequestSpec> table = {
      {"PING", 1, kAnyWords, nullptr, Locking::Held, ping},
      {"NODE_ADD", 7, kAnyWords, "usage: NODE_ADD name kind x y segment configdir argv...",
       Locking::Held, nodeAdd},
      {"ROUTER_ADD", 9, 10, "usage: ROUTER_ADD name x y channel wpa ssid psk segment [userdata]",
       Locking::Held, routerAdd},
      {"SEG_ADD", 2, 2, nullptr, Locking::Held, segAdd},
      {"SEGMENTS", 1, 1, nullptr, Locking::Held, segments},
      {"NODES", 1, 1, nullptr, Locking::Held, nodesList},
      {"NODE_PID", 2, 2, nullptr, Locking::Held, nodePid},
      {"NODE_KILL", 2, 2, nullptr, Locking::Held, nodeRun},
      {"NODE_START", 2, 2, nullptr, Locking::Held, nodeRun},
      {"NODE_RESTART", 2, 2, nullptr, Locking::Held, nodeRun},
      {"NODE_DEL", 2, 2, nullptr, Locking::Held, nodeDel},
      {"MOVE", 4, 4, nullptr, Locking::Held, move},
      {"LINK", 4, 4, nullptr, Locking::Held, link},
      {"CABLE", 3, 3, nullptr, Locking::Held, cable},
      {"INJECT", 4, 4, "usage: INJECT node channel hex", Locking::Held, inject},
      {"LINKQ", 1, kAnyWords, nullptr, Locking::Held, linkQuality},
      {"SHUTDOWN", 1, 1, nullptr, Locking::Held, shutdown},
  };
  return table;
}

}  // namespace corvel_emu
