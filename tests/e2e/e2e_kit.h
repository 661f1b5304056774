// Helpers of the end-to-end tests: a kit of the example applications in the
// emulator, what the air says about its nodes, the nodes' logs, control
// commands and paired-device tables, and waits with measured times.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emu_test_util.h"

namespace e2e {

// One node as the air sees it.
struct Node {
  std::string name, kind;
  int pid = 0;             // 0: stopped, or its application ended
  std::string bssid;       // its access point's MAC (p2p0), upper case
  std::string apChannel;   // "-" when its access point is down
  std::string parent;      // "-" when not associated
  int signal = 0;          // dBm to the parent
  int level = -1;          // hop level in its beacons; -1 when none
  int quality = -1;        // path quality in its beacons, percent
  int monitorChannel = 0;  // wlan0's channel in monitor mode, 0 when managed
  std::string ssid;        // its access point's network name
  bool running() const { return pid > 0; }
  bool joined() const { return parent != "-" && level > 0 && level != 127; }
};

// A paired-device table entry as the application stores it (the secrets of
// a router entry are not read).
struct TableEntry {
  std::string mac;  // upper case
  std::string ssid;
  int channel = 0;
  int kind = 0;
};

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Prints "[ MEASURE  ] what: 12.3 s" and records it as a test property.
void measured(const std::string& key, const std::string& what, double seconds);

class AppKit {
 public:
  // Brings the kit up and writes its secrets (random, mode 0600) into the
  // kit's state directory. The kit goes down in the destructor; when the
  // test failed, the end of every node log is printed first.
  explicit AppKit(const std::string& name);
  ~AppKit();
  AppKit(const AppKit&) = delete;
  AppKit& operator=(const AppKit&) = delete;

  const emutest::Kit& kit() const { return kit_; }
  bool up() const { return up_; }

  // Settings every test node gets: short periods, the kit passphrase from
  // a file. `flags` are added (later flags win).
  emutest::Result addRecorder(const std::string& name, double x, double y,
                              const std::vector<std::string>& flags = {},
                              const std::string& wired = "");
  emutest::Result addCamera(const std::string& name, double x, double y,
                            const std::vector<std::string>& flags = {},
                            const std::string& wired = "", const std::string& app = "");
  emutest::Result emu(const std::string& args) const { return kit_.emu(args); }
  emutest::Result link(const std::string& a, const std::string& b, int dbm) const;

  std::map<std::string, Node> nodes() const;
  Node node(const std::string& name) const;

  // Polls `pred` once a second until it holds or `timeoutS` passed.
  bool waitUntil(int timeoutS, const std::function<bool()>& pred) const;
  // Waits until every named camera is joined; true when they are.
  bool waitJoined(const std::vector<std::string>& cameras, int timeoutS) const;

  std::string log(const std::string& node) const;
  int countInLog(const std::string& node, const std::string& text) const;
  // corvel-ctl inside the node.
  emutest::Result ctl(const std::string& node, const std::string& args) const;
  // IPv4 address (A.B.C.D/N) of br0 inside the node, empty when none.
  std::string address(const std::string& node) const;
  std::vector<TableEntry> table(const std::string& node) const;

  // Files inside the kit's state directory (visible in every node).
  std::string passphraseFile() const { return kit_.stateDir() + "/secrets/passphrase"; }
  // Writes a new random secret file: a passphrase (hex text, 20
  // characters) or a pairing key (32 hex digits).
  std::string writeSecret(const std::string& name, int hexDigits) const;

 private:
  emutest::Kit kit_;
  bool up_ = false;
};

std::string upper(std::string s);
std::string describe(const std::map<std::string, Node>& nodes);

}  // namespace e2e
