/*
 * Emulates wpa_supplicant station behaviour on top of an air callback. A worker thread runs step()
 * again and again: it checks the interface, scans, picks and joins a network, and polls the link.
 * Meanwhile handleCommand answers control commands from other threads. Networks, scan results, the
 * association, the state and the request flags are all guarded by mu_, and the *Locked methods
 * expect mu_ to be held. The worker releases mu_ around its air_ calls and re-checks state
 * afterwards, while generation_ lets a join that raced with a configuration change be undone.
 */
#include "supplicant.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "daemon_util.h"
#include "netif.h"

namespace corvel_emu {

namespace {

// Reason codes used in CTRL-EVENT-DISCONNECTED: 3 when the station leaves, 4 when polling finds
// the link gone, and 15 when a join fails.
constexpr int kReasonDeauthLeaving = 3;
constexpr int kReasonBeaconLoss = 4;
constexpr int kReasonHandshakeTimeout = 15;

// Only 1 to 9 decimal digits are accepted, so atoi cannot overflow. For example "12" gives 12,
// while "", "-1" and "1x" fail.
bool parseId(const std::string& s, int& out) {
  if (s.empty() || s.size() > 9 ||
      !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  out = std::atoi(s.c_str());
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const char* wpaStateName(WpaState s) {
  switch (s) {
    case WpaState::Disconnected:
      return "DISCONNECTED";
    case WpaState::InterfaceDisabled:
      return "INTERFACE_DISABLED";
    case WpaState::Inactive:
      return "INACTIVE";
    case WpaState::Scanning:
      return "SCANNING";
    case WpaState::Associating:
      return "ASSOCIATING";
    case WpaState::Completed:
      return "COMPLETED";
  }
  return "UNKNOWN";
}

// Needs at least 7 words: BSS, a 17-character BSSID, channel, signal, wpa flag, hidden flag and
// hex SSID. For example "BSS AA:BB:CC:DD:EE:FF 6 -40 1 0 <hex>" gives bssid aa:bb:cc:dd:ee:ff,
// channel 6, signal -40 and wpa true.
bool parseBssLine(const std::string& line, ScanEntry& out) {
  std::vector<std::string> w = splitWords(line);
  if (w.size() < 7 || w[0] != "BSS" || w[1].size() != 17) return false;
  out.bssid = lower(w[1]);
  out.channel = std::atoi(w[2].c_str());
  out.signal = std::atoi(w[3].c_str());
  out.wpa = w[4] == "1";
  out.hidden = w[5] == "1";
  out.ssid = hexDecode(w[6]);
  return true;
}

// Quote, backslash and the listed control bytes get short escapes, and every other byte outside
// 32..126 becomes \xNN. For example, byte 0x7f becomes \x7f, which is four characters plus the
// zero that buf[5] holds.
std::string escapeSsid(const std::string& ssid) {
  std::string out;
  for (unsigned char c : ssid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\033':
        out += "\\e";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 32 && c <= 126) {
          out.push_back(static_cast<char>(c));
        } else {
          char buf[5];
          std::snprintf(buf, sizeof(buf), "\\x%02x", c);
          out += buf;
        }
    }
  }
  return out;
}

// Produces one tab-separated line per BSS; the SSID column is left empty for a hidden access
// point.
std::string formatScanResult(const ScanEntry& e) {
  std::string s = e.bssid + "\t" + std::to_string(channelToMhz(e.channel)) + "\t" +
                  std::to_string(e.signal) + "\t" + (e.wpa ? "[WPA2-PSK-CCMP][ESS]" : "[ESS]") +
                  "\t" + (e.hidden ? std::string() : escapeSsid(e.ssid)) + "\n";
  return s;
}

// The worker does not run until start(); until then the state is Disconnected when any network is
// enabled and Inactive otherwise.
Supplicant::Supplicant(Options opts, WpaConfig config, AirFn air)
    : opts_(std::move(opts)), air_(std::move(air)), networks_(std::move(config.networks)) {
  state_ = anyEnabledLocked() ? WpaState::Disconnected : WpaState::Inactive;
}

Supplicant::~Supplicant() { stop(); }

void Supplicant::setEventSink(EventFn sink, EventFn debugLog) {
  std::lock_guard<std::mutex> lk(mu_);
  sink_ = std::move(sink);
  debugLog_ = std::move(debugLog);
}

// A second start() while the worker runs is ignored. nextAttempt_ is set to now so the first step
// may scan and join at once.
void Supplicant::start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (worker_.joinable()) return;
  stopping_ = false;
  nextAttempt_ = Clock::now();
  worker_ = std::thread([this] { workerLoop(); });
}

// stopping_ is set under the lock and the condition variable is notified so wait_until returns.
// The join happens outside the lock because the worker needs mu_ to finish.
void Supplicant::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lk(mu_);
  // Once the worker is gone, an association or a DISASSOC it never sent is ended on the air here,
  // with the lock held.
  if (assoc_.active || pendingDisassoc_) {
    air_("DISASSOC " + opts_.node);
    assoc_ = Association();
    pendingDisassoc_ = false;
  }
}

WpaState Supplicant::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

void Supplicant::emitLocked(const std::string& text) {
  if (sink_) sink_(text);
}

void Supplicant::setStateLocked(WpaState s) {
  if (state_ == s) return;
  if (debugLog_)
    debugLog_(std::string("State: ") + wpaStateName(state_) + " -> " + wpaStateName(s));
  state_ = s;
}

// step() runs without the lock. Afterwards the worker sleeps for pollInterval, or, when not
// associated, until nextAttempt_ but no sooner than 50 ms ahead; for example, with nextAttempt_
// already past, it waits 50 ms. stop, SCAN, a pending disassociation or a kick wake it early.
void Supplicant::workerLoop() {
  try {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
      lk.unlock();
      step();
      lk.lock();
      if (stopping_) break;
      auto wake = Clock::now() + opts_.pollInterval;
      if (!assoc_.active)
        wake = std::min(wake, std::max(nextAttempt_, Clock::now() + std::chrono::milliseconds(50)));
      cv_.wait_until(lk, wake,
                     [this] { return stopping_ || scanRequested_ || pendingDisassoc_ || kicked_; });
      // kicked_ is cleared after each wake, so one kick causes one extra step.
      kicked_ = false;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wpa_supplicant: worker stopped: %s\n", e.what());
  }
}

void Supplicant::step() {
  // The interface is read before mu_ is taken because reading it needs ioctl calls.
  IfState ifState = interfaceState(opts_.ifname);
  std::unique_lock<std::mutex> lk(mu_);
  // A DISASSOC queued by a command is sent before anything else, so the air never sees a new join
  // first.
  if (pendingDisassoc_) {
    pendingDisassoc_ = false;
    lk.unlock();
    air_("DISASSOC " + opts_.node);
    lk.lock();
  }
  // When the interface is not Up, the association is dropped both locally and on the air, and a
  // pending scan request is discarded.
  if (ifState != IfState::Up) {
    if (assoc_.active) {
      dropAssociationLocked(WpaState::InterfaceDisabled, kReasonDeauthLeaving);
      lk.unlock();
      air_("DISASSOC " + opts_.node);
      lk.lock();
    }
    scanRequested_ = false;
    setStateLocked(WpaState::InterfaceDisabled);
    return;
  }
  // When the interface comes back up, the next join attempt is due at once.
  if (state_ == WpaState::InterfaceDisabled) {
    setStateLocked(anyEnabledLocked() ? WpaState::Disconnected : WpaState::Inactive);
    nextAttempt_ = Clock::now();
  }
  // While associated, the worker only polls the link at pollInterval and runs requested scans; it
  // never tries another join.
  if (assoc_.active) {
    if (Clock::now() >= nextPoll_) pollAssociationLocked(lk);
    if (scanRequested_) scanLocked(lk);
    return;
  }
  // Joining is wanted only when the user has not disconnected and some network is eligible. Unless
  // a scan was requested, attempts are spaced by nextAttempt_.
  bool wantJoin =
      !userDisconnected_ && std::any_of(networks_.begin(), networks_.end(),
                                        [this](const WpaNetwork& n) { return eligible(n); });
  if (scanRequested_ || (wantJoin && Clock::now() >= nextAttempt_)) {
    scanLocked(lk);
    if (!assoc_.active && !userDisconnected_) tryJoinLocked(lk);
  }
  // Outside an association the state settles to Disconnected or Inactive; a join still in flight
  // (Associating) is left alone.
  if (!assoc_.active && state_ != WpaState::Associating) {
    setStateLocked(userDisconnected_ || anyEnabledLocked() ? WpaState::Disconnected
                                                           : WpaState::Inactive);
  }
}

void Supplicant::scanLocked(std::unique_lock<std::mutex>& lk) {
  scanRequested_ = false;
  WpaState before = state_;
  // The state becomes Scanning only when not associated. A failed SCAN still replaces results_,
  // leaving it empty.
  if (!assoc_.active) setStateLocked(WpaState::Scanning);
  emitLocked("<3>CTRL-EVENT-SCAN-STARTED ");
  lk.unlock();
  AirReply r = air_("SCAN " + opts_.node + " 0");
  lk.lock();
  std::vector<ScanEntry> found;
  if (r.ok) {
    for (const std::string& l : r.lines) {
      ScanEntry e;
      if (parseBssLine(l, e)) found.push_back(e);
    }
  }
  results_ = std::move(found);
  // The earlier state is restored only if nothing changed the state during the unlocked air call,
  // and an earlier Scanning becomes Disconnected.
  if (state_ == WpaState::Scanning)
    setStateLocked(before == WpaState::Scanning ? WpaState::Disconnected : before);
  emitLocked("<3>CTRL-EVENT-SCAN-RESULTS ");
}

bool Supplicant::eligible(const WpaNetwork& n) const {
  if (n.disabled || !n.hasSsid) return false;
  // A network is eligible when it is enabled, has an SSID, and is either open or uses PSK with a
  // key set.
  return n.open() || (n.keyMgmtPsk && n.hasKey());
}

bool Supplicant::matches(const WpaNetwork& n, const ScanEntry& e) const {
  if (!eligible(n)) return false;
  // A hidden access point is only found by probing for its name.
  if (e.hidden && !n.scanSsid) return false;
  if (e.ssid != n.ssid) return false;
  if (!n.bssid.empty() && n.bssid != e.bssid) return false;
  // Open networks match only BSSs without WPA, and secured networks match only BSSs with WPA.
  return n.open() ? !e.wpa : e.wpa;
}

bool Supplicant::anyEnabledLocked() const {
  return std::any_of(networks_.begin(), networks_.end(),
                     [](const WpaNetwork& n) { return !n.disabled; });
}

WpaNetwork* Supplicant::findNetworkLocked(int id) {
  for (WpaNetwork& n : networks_)
    if (n.id == id) return &n;
  return nullptr;
}

void Supplicant::tryJoinLocked(std::unique_lock<std::mutex>& lk) {
  // This is set first, so both no match and a failed join wait retryInterval before the next
  // attempt.
  nextAttempt_ = Clock::now() + opts_.retryInterval;
  // Highest priority first; within a priority the strongest access point.
  std::vector<const WpaNetwork*> order;
  for (const WpaNetwork& n : networks_) order.push_back(&n);
  std::stable_sort(order.begin(), order.end(), [](const WpaNetwork* a, const WpaNetwork* b) {
    return a->priority > b->priority;
  });
  const WpaNetwork* net = nullptr;
  const ScanEntry* bss = nullptr;
  // Networks are tried in groups of equal priority, highest first. Within a group, results_ is
  // walked in its stored order and the first entry that any network of the group matches wins,
  // with ties going to configuration order. For example, with A and B at priority 1 and C at 0, C
  // is tried only when no scan entry matches A or B.
  for (size_t i = 0; i < order.size() && !net;) {
    size_t j = i;
    while (j < order.size() && order[j]->priority == order[i]->priority) ++j;
    for (const ScanEntry& e : results_) {
      for (size_t k = i; k < j && !net; ++k) {
        if (matches(*order[k], e)) {
          net = order[k];
          bss = &e;
        }
      }
      if (net) break;
    }
    i = j;
  }
  if (!net) return;

  Association a;
  a.bssid = bss->bssid;
  a.ssid = net->ssid;
  a.channel = bss->channel;
  a.signal = bss->signal;
  a.networkId = net->id;
  a.secured = !net->open();
  // The key travels hex-encoded, and as "-" for an open network.
  std::string key =
      a.secured ? hexEncode(net->passphrase.empty() ? net->pskHex : net->passphrase) : "-";
  unsigned gen = generation_;
  setStateLocked(WpaState::Associating);
  // assoc_ describes the target while active is still false, so STATUS can report it during
  // Associating.
  assoc_.bssid = a.bssid;
  assoc_.ssid = a.ssid;
  assoc_.channel = a.channel;
  assoc_.networkId = a.networkId;
  emitLocked("<3>Trying to associate with " + a.bssid + " (SSID='" + escapeSsid(a.ssid) +
             "' freq=" + std::to_string(channelToMhz(a.channel)) + " MHz)");
  lk.unlock();
  AirReply r = air_("ASSOC " + opts_.node + " " + a.bssid + " " + key);
  key.assign(key.size(), '0');
  lk.lock();

  // The air accepted the join, but the configuration changed, the user disconnected or stop began
  // meanwhile, so the join is reverted.
  if (r.ok && (gen != generation_ || userDisconnected_ || stopping_)) {
    // The configuration changed while joining: leave again.
    lk.unlock();
    air_("DISASSOC " + opts_.node);
    lk.lock();
    r.ok = false;
    r.error = "configuration changed";
  }
  if (!r.ok) {
    // A refusal is recorded only when the configuration is unchanged. keyRefused_ affects only the
    // [TEMP-DISABLED] flag in LIST_NETWORKS: the network stays eligible and is retried after
    // retryInterval.
    if (r.error == "wrong key" && gen == generation_) {
      keyRefused_.insert(a.networkId);
      emitLocked("<3>CTRL-EVENT-SSID-TEMP-DISABLED id=" + std::to_string(a.networkId) + " ssid=\"" +
                 escapeSsid(a.ssid) + "\" auth_failures=1 duration=10 reason=WRONG_KEY");
    }
    assoc_ = Association();
    setStateLocked(WpaState::Disconnected);
    emitLocked("<3>CTRL-EVENT-DISCONNECTED bssid=" + a.bssid +
               " reason=" + std::to_string(kReasonHandshakeTimeout));
    return;
  }
  a.active = true;
  keyRefused_.erase(a.networkId);
  assoc_ = a;
  nextPoll_ = Clock::now() + opts_.pollInterval;
  setStateLocked(WpaState::Completed);
  emitLocked("<3>CTRL-EVENT-CONNECTED - Connection to " + a.bssid +
             " completed [id=" + std::to_string(a.networkId) + " id_str=]");
}

void Supplicant::pollAssociationLocked(std::unique_lock<std::mutex>& lk) {
  nextPoll_ = Clock::now() + opts_.pollInterval;
  // The BSSID is copied so that a drop or a different association made while unlocked can be
  // detected after relocking.
  std::string bssid = assoc_.bssid;
  lk.unlock();
  AirReply r = air_("STA_STATE " + opts_.node);
  lk.lock();
  if (!assoc_.active || assoc_.bssid != bssid) return;
  if (r.ok && !r.lines.empty()) {
    std::vector<std::string> w = splitWords(r.lines.front());
    // Only a reply of the form ASSOCIATED <bssid> <channel> <signal> naming the current BSSID
    // keeps the link, and it refreshes the channel and signal.
    if (w.size() >= 4 && w[0] == "ASSOCIATED" && lower(w[1]) == bssid) {
      assoc_.channel = std::atoi(w[2].c_str());
      assoc_.signal = std::atoi(w[3].c_str());
      return;
    }
  }
  // NONE, another access point, or no air at all: the link is gone.
  dropAssociationLocked(WpaState::Disconnected, kReasonBeaconLoss);
  // After a lost link the next join attempt is due at once.
  nextAttempt_ = Clock::now();
}

// Only local state changes here. Callers either send DISASSOC themselves or set pendingDisassoc_
// for the worker.
void Supplicant::dropAssociationLocked(WpaState next, int reason) {
  std::string bssid = assoc_.bssid;
  assoc_ = Association();
  setStateLocked(next);
  emitLocked("<3>CTRL-EVENT-DISCONNECTED bssid=" + bssid + " reason=" + std::to_string(reason));
}

// Incrementing generation_ makes an in-flight join revert itself. An association survives only if
// its network still exists and is enabled, and the kick makes the worker run a step at once.
void Supplicant::configChangedLocked() {
  ++generation_;
  keyRefused_.clear();
  if (assoc_.active) {
    WpaNetwork* cur = findNetworkLocked(assoc_.networkId);
    if (!cur || cur->disabled) {
      dropAssociationLocked(WpaState::Disconnected, kReasonDeauthLeaving);
      pendingDisassoc_ = true;
    }
  }
  if (!assoc_.active && state_ != WpaState::InterfaceDisabled)
    setStateLocked(userDisconnected_ || anyEnabledLocked() ? WpaState::Disconnected
                                                           : WpaState::Inactive);
  nextAttempt_ = Clock::now();
  kicked_ = true;
  cv_.notify_all();
}

std::string Supplicant::handleCommand(const std::string& rawCmd, bool& terminate) {
  std::string cmd = rawCmd;
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  if (cmd.compare(0, 7, "IFNAME=") == 0) {
    size_t sp = cmd.find(' ');
    cmd = sp == std::string::npos ? std::string() : cmd.substr(sp + 1);
  }
  size_t sp = cmd.find(' ');
  std::string verb = cmd.substr(0, sp);
  std::string arg = sp == std::string::npos ? std::string() : cmd.substr(sp + 1);

  // The verbs handled up to here take mu_ themselves or need no lock; they come before the
  // lock_guard below because std::mutex is not recursive.
  if (verb == "PING") return "PONG\n";
  if (verb == "STATUS" || verb == "STATUS-VERBOSE") return cmdStatus();
  if (verb == "SCAN_RESULTS") return cmdScanResults();
  if (verb == "LIST_NETWORKS") return cmdListNetworks();
  if (verb == "SIGNAL_POLL") return cmdSignalPoll();
  if (verb == "INTERFACES") return opts_.ifname + "\n";
  if (verb == "LEVEL" || verb == "LOG_LEVEL" || verb == "AP_SCAN" || verb == "SCAN_INTERVAL")
    return "OK\n";
  if (verb == "SAVE_CONFIG") return "FAIL\n";  // update_config is not supported
  if (verb == "RECONFIGURE") return cmdReconfigure();
  if (verb == "TERMINATE") {
    terminate = true;
    return "OK\n";
  }
  if (verb == "ENABLE_NETWORK") return cmdSetEnabled(arg, true);
  if (verb == "DISABLE_NETWORK") return cmdSetEnabled(arg, false);
  if (verb == "REMOVE_NETWORK") return cmdRemove(arg);
  if (verb == "SELECT_NETWORK") return cmdSelect(arg);
  if (verb == "SET_NETWORK") return cmdSetNetwork(arg);
  if (verb == "GET_NETWORK") return cmdGetNetwork(arg);

  std::lock_guard<std::mutex> lk(mu_);
  if (verb == "ADD_NETWORK") {
    WpaNetwork n;
    // One above the highest id in use, as wpa_supplicant numbers them.
    n.id = 0;
    for (const WpaNetwork& other : networks_) n.id = std::max(n.id, other.id + 1);
    n.disabled = true;
    networks_.push_back(n);
    ++generation_;
    return std::to_string(n.id) + "\n";
  }
  if (verb == "SCAN") {
    if (state_ == WpaState::InterfaceDisabled) return "FAIL\n";
    // Only one scan request can be outstanding; a second request is refused until the worker takes
    // the first.
    if (scanRequested_) return "FAIL-BUSY\n";
    scanRequested_ = true;
    cv_.notify_all();
    return "OK\n";
  }
  if (verb == "DISCONNECT") {
    // userDisconnected_ stops automatic joining until RECONNECT, REASSOCIATE or SELECT_NETWORK.
    // The worker sends the DISASSOC, and the generation increment reverts a join in flight.
    userDisconnected_ = true;
    if (assoc_.active) {
      dropAssociationLocked(WpaState::Disconnected, kReasonDeauthLeaving);
      pendingDisassoc_ = true;
    }
    if (state_ != WpaState::InterfaceDisabled) setStateLocked(WpaState::Disconnected);
    ++generation_;
    cv_.notify_all();
    return "OK\n";
  }
  if (verb == "RECONNECT" || verb == "REASSOCIATE") {
    // RECONNECT does nothing unless the user disconnected, while REASSOCIATE always asks for an
    // immediate attempt.
    if (verb == "RECONNECT" && !userDisconnected_) return "OK\n";
    userDisconnected_ = false;
    nextAttempt_ = Clock::now();
    kicked_ = true;
    cv_.notify_all();
    return "OK\n";
  }
  return "UNKNOWN COMMAND\n";
}

std::string Supplicant::cmdStatus() const {
  // The MAC address is read before the lock is taken because reading it needs ioctl calls.
  std::string mac = interfaceMac(opts_.ifname);
  std::lock_guard<std::mutex> lk(mu_);
  std::ostringstream o;
  if (state_ == WpaState::Completed || state_ == WpaState::Associating) {
    o << "bssid=" << assoc_.bssid << "\n"
      << "freq=" << channelToMhz(assoc_.channel) << "\n"
      << "ssid=" << escapeSsid(assoc_.ssid) << "\n"
      << "id=" << assoc_.networkId << "\n"
      << "mode=station\n";
    // Cipher and key management lines appear only once the join has completed.
    if (state_ == WpaState::Completed) {
      const char* cipher = assoc_.secured ? "CCMP" : "NONE";
      o << "pairwise_cipher=" << cipher << "\n"
        << "group_cipher=" << cipher << "\n"
        << "key_mgmt=" << (assoc_.secured ? "WPA2-PSK" : "NONE") << "\n";
    }
  }
  o << "wpa_state=" << wpaStateName(state_) << "\n";
  if (!mac.empty()) o << "address=" << mac << "\n";
  return o.str();
}

std::string Supplicant::cmdScanResults() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out = "bssid / frequency / signal level / flags / ssid\n";
  for (const ScanEntry& e : results_) out += formatScanResult(e);
  return out;
}

std::string Supplicant::cmdListNetworks() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out = "network id / ssid / bssid / flags\n";
  for (const WpaNetwork& n : networks_) {
    std::string flags;
    if (assoc_.active && assoc_.networkId == n.id) flags += "[CURRENT]";
    if (n.disabled) flags += "[DISABLED]";
    if (keyRefused_.count(n.id)) flags += "[TEMP-DISABLED]";
    out += std::to_string(n.id) + "\t" + escapeSsid(n.ssid) + "\t" +
           (n.bssid.empty() ? std::string("any") : n.bssid) + "\t" + flags + "\n";
  }
  return out;
}

std::string Supplicant::cmdSignalPoll() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (!assoc_.active) return "FAIL\n";
  // Link speed and noise are fixed values; only the RSSI and frequency come from the association.
  return "RSSI=" + std::to_string(assoc_.signal) +
         "\nLINKSPEED=65\nNOISE=9999\nFREQUENCY=" + std::to_string(channelToMhz(assoc_.channel)) +
         "\n";
}

std::string Supplicant::cmdSetEnabled(const std::string& arg, bool enable) {
  std::lock_guard<std::mutex> lk(mu_);
  int id = 0;
  // "all" applies to every network and succeeds even when the list is empty.
  if (arg == "all") {
    for (WpaNetwork& n : networks_) n.disabled = !enable;
  } else if (WpaNetwork* n = parseId(arg, id) ? findNetworkLocked(id) : nullptr) {
    n->disabled = !enable;
  } else {
    return "FAIL\n";
  }
  configChangedLocked();
  return "OK\n";
}

std::string Supplicant::cmdRemove(const std::string& arg) {
  std::lock_guard<std::mutex> lk(mu_);
  int id = 0;
  if (arg == "all") {
    networks_.clear();
  } else if (parseId(arg, id) && findNetworkLocked(id)) {
    networks_.erase(std::remove_if(networks_.begin(), networks_.end(),
                                   [id](const WpaNetwork& n) { return n.id == id; }),
                    networks_.end());
  } else {
    return "FAIL\n";
  }
  configChangedLocked();
  return "OK\n";
}

std::string Supplicant::cmdSelect(const std::string& arg) {
  std::lock_guard<std::mutex> lk(mu_);
  int id = 0;
  if (arg == "any" || arg.empty()) {
    for (WpaNetwork& n : networks_) n.disabled = false;
  } else if (parseId(arg, id) && findNetworkLocked(id)) {
    for (WpaNetwork& n : networks_) n.disabled = n.id != id;
  } else {
    return "FAIL\n";
  }
  userDisconnected_ = false;
  configChangedLocked();
  return "OK\n";
}

std::string Supplicant::cmdSetNetwork(const std::string& args) {
  std::istringstream in(args);
  std::string idText, field;
  in >> idText >> field;
  std::string value;
  // The value is the rest of the line after leading whitespace, so it may contain spaces; any
  // error text from setNetworkField becomes FAIL.
  std::getline(in >> std::ws, value);
  std::lock_guard<std::mutex> lk(mu_);
  int id = 0;
  WpaNetwork* n = parseId(idText, id) ? findNetworkLocked(id) : nullptr;
  if (!n || field.empty()) return "FAIL\n";
  std::string err = setNetworkField(*n, field, value);
  if (!err.empty()) return "FAIL\n";
  configChangedLocked();
  return "OK\n";
}

std::string Supplicant::cmdGetNetwork(const std::string& args) {
  std::istringstream in(args);
  std::string idText, field;
  in >> idText >> field;
  std::lock_guard<std::mutex> lk(mu_);
  int id = 0;
  WpaNetwork* n = parseId(idText, id) ? findNetworkLocked(id) : nullptr;
  std::string value;
  if (!n || !getNetworkField(*n, field, value)) return "FAIL\n";
  return value;  // the only answer without a line end
}

std::string Supplicant::cmdReconfigure() {
  std::string text;
  // A failed read or parse leaves the running configuration untouched.
  if (opts_.confPath.empty() || !readFile(opts_.confPath, &text)) return "FAIL\n";
  WpaConfigResult parsed = parseWpaConfig(text);
  if (!parsed.ok) return "FAIL\n";
  std::lock_guard<std::mutex> lk(mu_);
  networks_ = std::move(parsed.config.networks);
  // The networks are replaced wholesale, so an active association is always dropped, even when its
  // network is still present in the new file.
  if (assoc_.active) {
    dropAssociationLocked(WpaState::Disconnected, kReasonDeauthLeaving);
    pendingDisassoc_ = true;
  }
  configChangedLocked();
  return "OK\n";
}

}  // namespace corvel_emu
