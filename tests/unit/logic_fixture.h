// Fixture of the logic tests: a fresh fake chip, Global and logger for every
// test, the log in a temporary file, and a LinkSys whose callbacks write to
// the chip's call log ("cb setIp br0", "cb event AP_CHANGING", ...).
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/global.h"
#include "node/link_sys.h"
#include "core/logger.h"
#include "corvel.h"
#include "pairing/pri_data.h"
#include "tests/unit/fake_chip.h"
#include "tests/unit/foundation_test_util.h"

namespace logic_test {

inline ApConfig Ap(const char* ssid, int channel, const char* pass) {
  ApConfig ap;
  std::memset(&ap, 0, sizeof ap);
  std::strncpy(ap.ssid, ssid, sizeof ap.ssid);
  std::strncpy(ap.passphrase, pass, sizeof ap.passphrase);
  ap.channel = channel;
  return ap;
}

inline std::vector<unsigned char>& Stored() {
  static std::vector<unsigned char> image;
  return image;
}
inline int& SaveResult() {  // < 0: save succeeds (returns the length)
  static int r = -1;
  return r;
}

// C callbacks for CorvelInit: they write to the chip's call log.
extern "C" inline int SaveC(char* buf, unsigned len) {
  Stored().assign(buf, buf + len);
  return SaveResult() < 0 ? static_cast<int>(len) : SaveResult();
}
extern "C" inline int LoadC(char* buf, unsigned len) {
  if (Stored().size() != len) return 0;
  std::memcpy(buf, Stored().data(), len);
  return static_cast<int>(len);
}
extern "C" inline void SetIpC(const char* n) { fake::Record(std::string("cb setIp ") + n); }
extern "C" inline void ApIpC(const char* n) { fake::Record(std::string("cb apIp ") + n); }
extern "C" inline void PacketC(void*, int) {}
extern "C" inline void PairedC() { fake::Record("cb paired"); }
// A row's description as a test name: "level 3 penalty" -> "Level3Penalty".
inline std::string TestName(const std::string& description) {
  std::string name;
  bool upper = true;
  for (char c : description) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

// The call-log entry of an event: "cb event ADDRESSED", ... (the number for
// a code the header does not name).
inline std::string EventCall(int code) {
  static const char* const kNames[] = {"INIT_DONE", "ETH_UP",         "ADDRESSED",    "AP_CHANGING",
                                       "AP_UP",     "STA_CONNECTING", "STA_CONNECTED"};
  static_assert(CORVEL_EVENT_STA_CONNECTED == 6, "one name per event code");
  const bool named = code >= 0 && code <= CORVEL_EVENT_STA_CONNECTED;
  return std::string("cb event ") + (named ? kNames[code] : std::to_string(code).c_str());
}
extern "C" inline void EventC(int code) { fake::Record(EventCall(code)); }

// A directory in /tmp, removed with its files when the object goes.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/corvel-logic-XXXXXX";
    path_ = mkdtemp(name) ? name : "/tmp";
  }
  ~TempDir() {
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") unlink((path_ + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes mac the station's parent, with the network name NUL-padded to the
// 32 bytes the parent record holds.
inline void SetParentTo(WifiStaControl& sta, const fake::Mac& mac, const char* ssid) {
  WifiStaControl::Parent p{};
  std::memcpy(p.bssid, mac.data(), sizeof p.bssid);
  std::memcpy(p.ssid, ssid, strnlen(ssid, sizeof p.ssid));
  sta.SetParent(p.bssid, p.ssid);
}

// A kit network as the recorder's hostapd.conf holds it.
inline ApConfig KitAp() { return Ap("KitNet", 6, "kitpass123"); }

class LogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkSys::ResetInstanceForTest();
    fake::Reset();
    Global::GetInstance().ResetForTest();
    Stored().clear();
    SaveResult() = -1;
    libkem::Logger& log = libkem::Logger::GetInstance();
    log.ResetForTest();
    log.OpenLogFile(logFile_.path().c_str(), libkem::Debug);
    fake::chip().hostapd = KitAp();
    Global& g = Global::GetInstance();
    g.apConfig = KitAp();
    g.repeaterApConfig = KitAp();
  }

  void TearDown() override {
    LinkSys::ResetInstanceForTest();
    libkem::Logger::GetInstance().ResetForTest();
  }

  // A LinkSys on the fake chip with recording callbacks; no listener threads.
  std::unique_ptr<LinkSys> MakeSys() {
    auto sys = std::make_unique<LinkSys>(SaveC, LoadC, SetIpC, ApIpC, PairedC, EventC);
    sys->listenersEnabled = false;
    sys->netStructPath = dir_.path() + "/netstruct.txt";
    fake::chip().calls.clear();
    return sys;
  }

  std::string LogText() const { return logFile_.Read(); }
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

  // Table entry of a device (kind 0/1) or router (kind 2).
  static WifiCfg Entry(const fake::Mac& mac, int kind, const char* ssid = "",
                       const char* pass = "") {
    WifiCfg e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.mac, mac.data(), 6);
    std::strncpy(e.ssid, ssid, sizeof e.ssid);
    std::strncpy(e.passphrase, pass, sizeof e.passphrase);
    e.kind = kind;
    return e;
  }

  // A scan entry carrying a real payload (encrypted with the current key).
  static _Wifi_Recv_Info Node(const fake::Mac& bssid, int signal, int level, double relation,
                              const ApConfig& ap = KitAp(), int channel = 6) {
    const auto pri = BuildPriData(level, 0, relation, ap, Global::GetInstance().pairKey);
    return fake::ScanEntry(bssid, ap.ssid, channel, signal, pri.data(), pri.size());
  }

  // Level and rela bytes of the payload last inserted into the beacons.
  static std::pair<int, int> Advertised() {
    int produced = 0;
    const std::string& text = fake::chip().userData;
    const std::string bytes = base64::Decode(text.c_str(), static_cast<int>(text.size()), produced);
    if (bytes.size() < 2) return {-1, -1};
    return {static_cast<unsigned char>(bytes[0]), static_cast<unsigned char>(bytes[1])};
  }

  corvel_test::TempFile logFile_;
  TempDir dir_;
};

constexpr fake::Mac kRecorder{0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
constexpr fake::Mac kCamB{0x02, 0xBB, 0x00, 0x00, 0x00, 0x02};
constexpr fake::Mac kCamC{0x02, 0xCC, 0x00, 0x00, 0x00, 0x03};
constexpr fake::Mac kRouter{0x02, 0xDD, 0x00, 0x00, 0x00, 0x04};

}  // namespace logic_test
