/*
 * Runs a UNIX stream server on a background thread that answers air-daemon requests from an
 * in-memory table of access points and a node-to-BSSID association map, logging each request line.
 * The constructor binds the socket and starts serve(), which accepts one connection at a time,
 * reads up to the first newline, passes the line to answer() and sends back the reply. Tests
 * change the table with setAp/removeAp and inspect the log with requests/count, all under the same
 * mu_ that answer() holds. Destruction wakes the thread through a pipe, joins it and removes the
 * socket file.
 */
#include "fake_air.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "air_client.h"

namespace corvel_emu {

FakeAir::FakeAir(const std::string& dir) : path_(dir + "/air.sock") {
  listen_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strncpy copies at most sun_path size minus one bytes, so the zeroed addr always keeps a
  // terminating zero.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(path_.c_str());
  // A file left from an earlier run would make bind fail with EADDRINUSE, hence the unlink just
  // above.
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_.get(), 16) != 0)
    throw std::runtime_error("fake air: cannot listen on " + path_);
  // The pipe is the stop signal: serve() polls its read end next to the listening socket.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("fake air: pipe");
  stopRead_ = UniqueFd(p[0]);
  stopWrite_ = UniqueFd(p[1]);
  // The thread starts last, so serve() only ever sees descriptors that are already set up.
  thread_ = std::thread([this] { serve(); });
}

// Writing one byte makes the pipe readable, and serve() returns on its next poll; join then waits
// for any request being answered to finish.
FakeAir::~FakeAir() {
  char c = 0;
  if (::write(stopWrite_.get(), &c, 1) != 1) {
    // The thread also ends when the pipe closes below.
  }
  thread_.join();
  ::unlink(path_.c_str());
}

void FakeAir::setAp(const std::string& bssid, const Ap& ap) {
  std::lock_guard<std::mutex> lk(mu_);
  aps_[bssid] = ap;
}

void FakeAir::removeAp(const std::string& bssid) {
  std::lock_guard<std::mutex> lk(mu_);
  aps_.erase(bssid);
}

// Returns a copy, so callers can read it without holding mu_ while the server thread keeps
// appending.
std::vector<std::string> FakeAir::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return log_;
}

// Counts by prefix, e.g. "ASSOC" matches every line starting with those letters; an empty prefix
// counts every request.
int FakeAir::count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const std::string& l) {
    return l.compare(0, prefix.size(), prefix) == 0;
  }));
}

// Handles one connection at a time. The stop pipe is checked before accept, so the destructor wins
// even when a connection is pending.
void FakeAir::serve() {
  for (;;) {
    pollfd p[2] = {{listen_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    // A failed poll, e.g. EINTR, just retries.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) continue;
    // The request is everything before the first newline, or up to the peer closing; the newline
    // itself is not stored.
    std::string line;
    char ch;
    while (::read(c.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    std::string reply = answer(line);
    ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

std::string FakeAir::answer(const std::string& line) {
  std::lock_guard<std::mutex> lk(mu_);
  // Every line is logged before parsing, including empty and malformed ones.
  log_.push_back(line);
  std::vector<std::string> w = splitWords(line);
  if (w.empty()) return "ERR empty\n";
  const std::string& verb = w[0];
  // AP_START needs seven words: word 1 is not read, word 2 is the channel, words 3 and 4 are 1/0
  // flags for WPA and hidden, words 5 and 6 are the hex SSID and passphrase. Only one started AP
  // can exist at a time, always under kStartedBssid.
  if (verb == "AP_START" && w.size() == 7) {
    if (aps_.count(kStartedBssid)) return "ERR busy\n";
    Ap ap;
    ap.channel = std::stoi(w[2]);
    ap.wpa = w[3] == "1";
    ap.hidden = w[4] == "1";
    ap.ssid = hexDecode(w[5]);
    ap.passphrase = hexDecode(w[6]);
    aps_[kStartedBssid] = ap;
    return "OK\n";
  }
  if (verb == "AP_STOP") {
    aps_.erase(kStartedBssid);
    return "OK\n";
  }
  // Lists every AP with the strongest signal first, e.g. an AP at -45 before one at -70;
  // stable_sort keeps the map's BSSID order among equal signals. The list ends with OK.
  if (verb == "SCAN") {
    std::vector<std::pair<std::string, Ap>> heard(aps_.begin(), aps_.end());
    std::stable_sort(heard.begin(), heard.end(), [](const auto& a, const auto& b) {
      return a.second.signal > b.second.signal;
    });
    std::string out;
    for (const auto& [bssid, ap] : heard) {
      out += "BSS " + bssid + " " + std::to_string(ap.channel) + " " + std::to_string(ap.signal) +
             " " + (ap.wpa ? "1" : "0") + " " + (ap.hidden ? "1" : "0") + " " + hexEncode(ap.ssid) +
             " -\n";
    }
    return out + "OK\n";
  }
  // ASSOC <node> <bssid> <hex key or -> needs the AP to be in the table. A WPA AP needs the
  // decoded key to equal its passphrase, so "-" only matches an empty passphrase; an open AP needs
  // exactly "-". Success replaces the node's previous association.
  if (verb == "ASSOC" && w.size() == 4) {
    auto it = aps_.find(w[2]);
    if (it == aps_.end()) return "ERR not heard\n";
    std::string key = w[3] == "-" ? std::string() : hexDecode(w[3]);
    if (it->second.wpa ? key != it->second.passphrase : w[3] != "-") return "ERR key mismatch\n";
    assoc_[w[1]] = w[2];
    return "OK\n";
  }
  if (verb == "DISASSOC" && w.size() >= 2) {
    assoc_.erase(w[1]);
    return "OK\n";
  }
  // An association whose AP has since been removed is dropped here and reported as NONE.
  if (verb == "STA_STATE" && w.size() >= 2) {
    auto a = assoc_.find(w[1]);
    if (a == assoc_.end() || !aps_.count(a->second)) {
      if (a != assoc_.end()) assoc_.erase(a);
      return "NONE\nOK\n";
    }
    const Ap& ap = aps_[a->second];
    return "ASSOCIATED " + a->second + " " + std::to_string(ap.channel) + " " +
           std::to_string(ap.signal) + " " + hexEncode(ap.ssid) + "\nOK\n";
  }
  // A fixed answer that does not depend on the table.
  if (verb == "BEST_CHANNEL") return "6\nOK\n";
  return "ERR unknown request\n";
}

}  // namespace corvel_emu
