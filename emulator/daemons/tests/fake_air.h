// A stand-in for the air daemon: answers the daemon-facing requests on
// <dir>/air.sock from a small table of access points and records every
// request it receives.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu_util.h"

namespace corvel_emu {

class FakeAir {
 public:
  struct Ap {
    int channel = 6;
    int signal = -45;
    bool wpa = true;
    bool hidden = false;
    std::string ssid;
    std::string passphrase;
  };

  explicit FakeAir(const std::string& dir);
  ~FakeAir();
  FakeAir(const FakeAir&) = delete;
  FakeAir& operator=(const FakeAir&) = delete;

  // BSSID given to access points registered through AP_START.
  static constexpr const char* kStartedBssid = "02:00:00:00:aa:01";

  void setAp(const std::string& bssid, const Ap& ap);
  void removeAp(const std::string& bssid);
  std::vector<std::string> requests() const;
  // Number of requests starting with `prefix`.
  int count(const std::string& prefix) const;

 private:
  void serve();
  std::string answer(const std::string& line);

  std::string path_;
  UniqueFd listen_;
  UniqueFd stopRead_, stopWrite_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Ap> aps_;
  std::map<std::string, std::string> assoc_;  // node -> bssid
  std::vector<std::string> log_;
};

}  // namespace corvel_emu
