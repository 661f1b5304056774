// Station logic of the emulated wpa_supplicant: the configured networks, the
// connection state machine driven through the air daemon, and the text
// commands of the control interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "air_client.h"
#include "wpa_config.h"

namespace corvel_emu {

enum class WpaState { Disconnected, InterfaceDisabled, Inactive, Scanning, Associating, Completed };

const char* wpaStateName(WpaState s);

// One access point heard in a scan.
struct ScanEntry {
  std::string bssid;
  int channel = 0;
  int signal = 0;
  bool wpa = false;
  bool hidden = false;
  std::string ssid;  // raw bytes as the air reports them
};

// Parses an air "BSS ..." line; false when it is not one.
bool parseBssLine(const std::string& line, ScanEntry& out);

// Network name as the control interface prints it: printable ASCII as is,
// backslash and double quote escaped, everything else as \xNN.
std::string escapeSsid(const std::string& ssid);

// One SCAN_RESULTS line (with its line end).
std::string formatScanResult(const ScanEntry& e);

class Supplicant {
 public:
  using AirFn = std::function<AirReply(const std::string&)>;
  using EventFn = std::function<void(const std::string&)>;

  struct Options {
    std::string ifname = "wlan0";
    std::string node;
    std::string confPath;
    std::chrono::milliseconds pollInterval{400};    // STA_STATE while associated
    std::chrono::milliseconds retryInterval{2000};  // scan/join retries
  };

  Supplicant(Options opts, WpaConfig config, AirFn air);
  ~Supplicant();
  Supplicant(const Supplicant&) = delete;
  Supplicant& operator=(const Supplicant&) = delete;

  // `sink` receives unsolicited event texts ("<3>CTRL-EVENT-..."),
  // `debugLog` state changes; neither ever carries a secret.
  void setEventSink(EventFn sink, EventFn debugLog = nullptr);

  // Starts the connection worker.
  void start();
  // Stops the worker and leaves the access point (DISASSOC).
  void stop();

  // Handles one control-interface command; `terminate` is set by TERMINATE.
  std::string handleCommand(const std::string& cmd, bool& terminate);

  WpaState state() const;

 private:
  struct Association {
    bool active = false;
    std::string bssid;
    std::string ssid;
    int channel = 0;
    int signal = 0;
    int networkId = -1;
    bool secured = false;
  };
  using Clock = std::chrono::steady_clock;

  void workerLoop();
  void step();
  void scanLocked(std::unique_lock<std::mutex>& lk);
  void tryJoinLocked(std::unique_lock<std::mutex>& lk);
  void pollAssociationLocked(std::unique_lock<std::mutex>& lk);
  void dropAssociationLocked(WpaState next, int reason);
  bool eligible(const WpaNetwork& n) const;
  bool matches(const WpaNetwork& n, const ScanEntry& e) const;
  bool anyEnabledLocked() const;
  WpaNetwork* findNetworkLocked(int id);
  void setStateLocked(WpaState s);
  void emitLocked(const std::string& text);
  void configChangedLocked();

  std::string cmdStatus() const;
  std::string cmdScanResults() const;
  std::string cmdListNetworks() const;
  std::string cmdSetEnabled(const std::string& arg, bool enable);
  std::string cmdRemove(const std::string& arg);
  std::string cmdSelect(const std::string& arg);
  std::string cmdSetNetwork(const std::string& args);
  std::string cmdGetNetwork(const std::string& args);
  std::string cmdReconfigure();
  std::string cmdSignalPoll() const;

  Options opts_;
  AirFn air_;
  EventFn sink_;
  EventFn debugLog_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread worker_;
  bool stopping_ = false;

  std::vector<WpaNetwork> networks_;
  WpaState state_ = WpaState::Disconnected;
  Association assoc_;
  std::vector<ScanEntry> results_;
  bool scanRequested_ = false;
  bool userDisconnected_ = false;
  bool pendingDisassoc_ = false;
  bool kicked_ = false;      // the worker is to look again right away
  unsigned generation_ = 0;  // bumped whenever the network list changes
  // Networks whose key an access point refused since the list last
  // changed: listed "[TEMP-DISABLED]", as wpa_supplicant does after a
  // failed 4-way handshake (it still retries here).
  std::set<int> keyRefused_;
  Clock::time_point nextAttempt_{};
  Clock::time_point nextPoll_{};
};

}  // namespace corvel_emu
