// UpdateApConfig and UpdateStaConfig on the fake chip, and every function of
// the reconfiguration, one-key and smart-link API before initialisation.
#include "tests/unit/logic_installed_fixture.h"

namespace logic_test {
namespace {

// Sta zeroes the whole record before copying, so every byte that strncpy leaves unwritten is
// defined. A source as long as a field leaves that field with no terminator.
StaConfig Sta(const char* ssid, const char* pass, const fake::Mac& bssid = kRouter) {
  StaConfig c;
  std::memset(&c, 0, sizeof c);
  std::strncpy(c.ssid, ssid, sizeof c.ssid);
  std::strncpy(c.passphrase, pass, sizeof c.passphrase);
  std::memcpy(c.bssid, bssid.data(), 6);
  return c;
}

// The first entry of kind 2, or an all-zero entry.
WifiCfg RouterEntry(const LinkSys& sys) {
  // Returned when the table holds no entry of kind 2. Its all-zero mac then fails the callers'
  // memcmp against kRouter.
  WifiCfg none{};
  for (const WifiCfg& e : sys.config.Entries())
    if (e.kind == 2) return e;
  return none;
}

// Adds helpers over InstalledTest, whose sys_ is the installed instance that the API calls act on.
class ConfigUpdateTest : public InstalledTest {
 protected:
  // The router the fake scan finds.
  static void Router(const char* ssid, const char* bssidText, int channel = 6) {
    fake::chip().routerSsid = ssid;
    fake::chip().routerBssidText = bssidText;
    fake::chip().routerChannel = channel;
  }
  // True when another thread could take configLock. Tests check it after success and after
  // failure, so each exit path must release the lock.
  bool ConfigLockFree() { return FreeForOthers(sys_->configLock); }
};

// With no instance installed, each function returns CORVEL_E_NOT_INITIALISED.
// WifiStopOneKeyPairing returns nothing, and Monitor_package_recv gives nullptr. The empty call
// log shows that none of them reached the platform or a callback.
TEST(ConfigUpdateBeforeInit, EveryFunctionRefusesAndTouchesNothing) {
  LinkSys::ResetInstanceForTest();
  fake::Reset();
  ApConfig ap = KitAp();
  StaConfig sta{};
  const int results[] = {UpdateApConfig(&ap),  UpdateStaConfig(&sta),       WifiOneKeyPairing(1),
                         WifiSmartLinkStart(), WifiSmartLnkCheckChannel(6), WifiSmartLnkStop()};
  for (int r : results) EXPECT_EQ(r, CORVEL_E_NOT_INITIALISED);
  WifiStopOneKeyPairing();
  EXPECT_EQ(Monitor_package_recv(nullptr), nullptr);
  EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(ConfigUpdateTest, ApConfigRestartsAccessPointWithNewSettings) {
  fake::chip().apUp = true;
  fake::chip().staLinkScript = {0};  // linked at the first of the five checks
  fake::chip().bridge = {"p2p0", "wlan0", "eth0"};
  ApConfig next = Ap("NewNet", 11, "newpass123");
  next.htCapab = 1;
  const long long t0 = fake::chip().nowMs;

  EXPECT_EQ(UpdateApConfig(&next), CORVEL_OK);

  const fake::Chip& c = fake::chip();
  EXPECT_EQ(c.disconnects, 1);
  // The fake clock moves only through waits, so this pins their sum: 5 × 1000 + 2000 + 500 + 1000
  // = 8500 ms.
  EXPECT_EQ(c.nowMs - t0, 5 * 1000 + 2000 + 500 + 1000);
  // The search starts after Wifi_DisConnect, so it finds the stop that follows the disconnect.
  const int stop = fake::IndexOf("ApMode_Stop", fake::IndexOf("Wifi_DisConnect") + 1);
  const int ev3 = fake::IndexOf(EventCall(CORVEL_EVENT_AP_CHANGING));
  const int write = fake::IndexOf("Set_ApSsid NewNet 11");
  const int start = fake::IndexOf("ApMode_Start");
  const int ev4 = fake::IndexOf(EventCall(CORVEL_EVENT_AP_UP));
  // The required order is stop, then the AP_CHANGING event, the new settings, start, and finally
  // AP_UP.
  EXPECT_TRUE(stop >= 0 && stop < ev3 && ev3 < write && write < start && start < ev4)
      << stop << " " << ev3 << " " << write << " " << start << " " << ev4;
  EXPECT_EQ(c.hostapdHidden, 0);
  EXPECT_EQ(c.hostapdSpecial, 0);
  // The global copy must match what the fake hostapd holds, byte for byte, htCapab included.
  EXPECT_EQ(0, std::memcmp(&Global::GetInstance().apConfig, &c.hostapd, sizeof(ApConfig)));
  EXPECT_EQ(Global::GetInstance().apConfig.htCapab, 1);
  EXPECT_EQ(c.bridge, (std::set<std::string>{"eth0"}));
  EXPECT_STREQ(Global::GetInstance().repeaterApConfig.ssid, "KitNet");  // not changed here
  EXPECT_TRUE(ConfigLockFree());
}

// When the access point will not start, the update returns CORVEL_FAIL. It raises AP_CHANGING once
// and never raises AP_UP.
TEST_F(ConfigUpdateTest, ApConfigReportsAccessPointThatStaysDown) {
  fake::chip().apStartWorks = false;
  ApConfig next = Ap("NewNet", 1, "newpass123");
  EXPECT_EQ(UpdateApConfig(&next), CORVEL_FAIL);
  EXPECT_EQ(fake::Count(EventCall(CORVEL_EVENT_AP_CHANGING)), 1);
  EXPECT_EQ(fake::Count(EventCall(CORVEL_EVENT_AP_UP)), 0);
  EXPECT_TRUE(Logged("AP Interface not down."));  // p2p0 was never taken down
  EXPECT_TRUE(ConfigLockFree());
}

TEST_F(ConfigUpdateTest, RefusedRecordsChangeNothing) {
  // Snapshot of one stored entry, so the test can prove that no refused call wrote the table or
  // the image.
  sys_->config.Update_Cfg(Entry(kCamB, 0));
  const std::vector<unsigned char> image = Stored();
  Router("HomeNet", "02:dd:00:00:00:04");
  const std::string longPass(33, 'p');
  ApConfig nlName = Ap("Bad\nName", 6, "kitpass123");
  ApConfig crPass = Ap("KitNet", 6, "pass\rword1");
  ApConfig noName = Ap("", 38, "kitpass123");
  StaConfig empty = Sta("", "pw", fake::Mac{});
  StaConfig nlSta = Sta("Home\nNet", "pw");
  StaConfig crSta = Sta("HomeNet", "abc\rdefgh");
  StaConfig tooLong = Sta("HomeNet", longPass.c_str());
  StaConfig noEnd = Sta("HomeNet", "");
  // Overwrites the terminator that Sta left, so the passphrase fills its whole field.
  std::memset(noEnd.passphrase, 'q', sizeof noEnd.passphrase);  // no terminator at all
  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
    const char* log;
  };
  // Null pointers give CORVEL_FAIL, as do an empty name together with an all-zero bssid. An LF or
  // CR in a name or passphrase, an empty AP name, a 33-character passphrase, or an unterminated
  // passphrase give CORVEL_E_INVALID_ARG.
  const Case cases[] = {
      {"null ap", [] { return UpdateApConfig(nullptr); }, CORVEL_FAIL, nullptr},
      {"null sta", [] { return UpdateStaConfig(nullptr); }, CORVEL_FAIL, nullptr},
      {"empty name and bssid", [&] { return UpdateStaConfig(&empty); }, CORVEL_FAIL,
       "stacfg ssid bssid is NULL."},
      {"ap name LF", [&] { return UpdateApConfig(&nlName); }, CORVEL_E_INVALID_ARG, nullptr},
      {"ap pass CR", [&] { return UpdateApConfig(&crPass); }, CORVEL_E_INVALID_ARG, nullptr},
      {"ap no name", [&] { return UpdateApConfig(&noName); }, CORVEL_E_INVALID_ARG,
       "apcfg refused: empty network name"},
      {"sta name LF", [&] { return UpdateStaConfig(&nlSta); }, CORVEL_E_INVALID_ARG, nullptr},
      {"sta pass CR", [&] { return UpdateStaConfig(&crSta); }, CORVEL_E_INVALID_ARG, nullptr},
      {"sta pass 33", [&] { return UpdateStaConfig(&tooLong); }, CORVEL_E_INVALID_ARG, nullptr},
      {"sta pass 64", [&] { return UpdateStaConfig(&noEnd); }, CORVEL_E_INVALID_ARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the empty-log check below covers only that one call.
    fake::chip().calls.clear();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_TRUE(fake::Calls().empty());  // no platform call, no callback
    if (c.log) {
      EXPECT_TRUE(Logged(c.log));
    }
  }
  // After every refusal, the hostapd name, the stored image and the entry count are unchanged.
  EXPECT_STREQ(fake::chip().hostapd.ssid, "KitNet");
  EXPECT_EQ(Stored(), image);
  EXPECT_EQ(sys_->config.Count(), 1u);
  EXPECT_TRUE(ConfigLockFree());
}

// The elapsed time is 2000 + 1000 ms plus 1000 ms per link check. Linked at the first check gives
// 4000 ms, and at the second 5000 ms. Never linked runs all 20 checks, for 23000 ms, and returns
// CORVEL_PENDING instead of CORVEL_OK.
TEST_F(ConfigUpdateTest, StaConfigEventsDependOnTheLink) {
  struct Case {
    const char* name;
    std::deque<int> links;  // step 5, then the checks of step 13
    bool connected;
    long long ms;
  };
  const Case cases[] = {
      {"up at once", {-3, 0}, true, 2000 + 1000 + 1000},
      {"up at the second check", {-3, -3, 0}, true, 2000 + 1000 + 1000 + 1000},
      {"never up", {-3, -3, -3}, false, 2000 + 1000 + 20 * 1000},
  };
  const std::string pass32(32, 'k');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Table and parent are reset, so each case starts from an empty state.
    sys_->config.CleanMacAry();
    sys_->staControl.ClearParentBssid();
    fake::chip().calls.clear();
    fake::chip().staLinkScript = c.links;
    fake::chip().staLink = -3;
    Router("HomeNet", "02:dd:00:00:00:04", 11);
    StaConfig sta = Sta("HomeNet", pass32.c_str());
    const long long t0 = fake::chip().nowMs;

    EXPECT_EQ(UpdateStaConfig(&sta), c.connected ? CORVEL_OK : CORVEL_PENDING);

    EXPECT_EQ(fake::chip().nowMs - t0, c.ms);
    const int ev5 = fake::IndexOf(EventCall(CORVEL_EVENT_STA_CONNECTING));
    // The station is stopped before STA_CONNECTING. The connect request comes after the event, and
    // the start comes last.
    EXPECT_LT(fake::IndexOf("StaMode_Stop"), ev5);
    EXPECT_LT(ev5, fake::IndexOf("StaMode_Connect HomeNet"));
    EXPECT_LT(fake::IndexOf("StaMode_Connect HomeNet"), fake::IndexOf("StaMode_Start"));
    EXPECT_EQ(fake::chip().wpaSsid, "HomeNet");
    EXPECT_TRUE(fake::chip().bridge.count("wlan0"));
    const WifiCfg r = RouterEntry(*sys_);
    EXPECT_EQ(0, std::memcmp(r.mac, kRouter.data(), 6));
    EXPECT_EQ(r.channel, 11);
    EXPECT_EQ(std::string(r.ssid, strnlen(r.ssid, 32)), "HomeNet");
    EXPECT_EQ(0, std::memcmp(r.passphrase, pass32.data(), 32));  // 32 characters kept whole
    EXPECT_EQ(Stored().size(), static_cast<size_t>(CORVEL_CFG_IMAGE_SIZE));
    unsigned char parent[6];
    sys_->staControl.parentBssid(parent);
    // The parent BSSID is recorded whether or not the link came up.
    EXPECT_EQ(0, std::memcmp(parent, kRouter.data(), 6));  // the parent to come back to
    EXPECT_EQ(sys_->staLinked, c.connected ? 1 : 0);
    // Bit 0x0010 of linkStatus is set only when the station linked.
    EXPECT_EQ(Global::GetInstance().linkStatus & 0x0010u, c.connected ? 0x0010u : 0u);
    if (c.connected) {
      const int ev6 = fake::IndexOf(EventCall(CORVEL_EVENT_STA_CONNECTED));
      EXPECT_LT(ev5, ev6);
      // STA_CONNECTED comes before the br0 setIp callback. Neither happens when the link never
      // comes up.
      EXPECT_LT(ev6, fake::IndexOf("cb setIp br0"));
      EXPECT_TRUE(Logged("[Info]Ssid:HomeNet,mac_str:02:dd:00:00:00:04,channel:11,rssi:-45\n["));
    } else {
      EXPECT_EQ(fake::Count(EventCall(CORVEL_EVENT_STA_CONNECTED)), 0);
      EXPECT_EQ(fake::Count("cb setIp br0"), 0);
    }
  }
  // Across all three cases, the 32-character passphrase never reaches the log.
  EXPECT_EQ(LogText().find(pass32), std::string::npos);
}

// An older kind-2 entry sits between two camera entries. After two updates the table still holds
// three entries: the cameras keep their order, and one router entry with the second network's
// settings moves to the end.
TEST_F(ConfigUpdateTest, SecondRouterReplacesTheFirst) {
  const fake::Mac otherRouter{0x02, 0xEE, 0x00, 0x00, 0x00, 0x05};
  sys_->config.Update_Cfg(Entry(kCamB, 0));
  sys_->config.Update_Cfg(Entry(otherRouter, 2, "Old", "oldpass12"));
  sys_->config.Update_Cfg(Entry(kCamC, 1));
  sys_->disconnectRounds = 7;
  fake::chip().staLink = 0;  // associated at once

  Router("First", "02:11:00:00:00:09");
  StaConfig first = Sta("First", "firstpass");
  EXPECT_EQ(UpdateStaConfig(&first), CORVEL_OK);
  Router("Second", "02:dd:00:00:00:04");
  // An empty passphrase is accepted and stored as an empty string.
  StaConfig second = Sta("Second", "");  // open network
  EXPECT_EQ(UpdateStaConfig(&second), CORVEL_OK);

  const auto entries = sys_->config.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(0, std::memcmp(entries[0].mac, kCamB.data(), 6));
  EXPECT_EQ(0, std::memcmp(entries[1].mac, kCamC.data(), 6));
  EXPECT_EQ(0, std::memcmp(entries[2].mac, kRouter.data(), 6));
  EXPECT_EQ(entries[2].kind, 2);
  EXPECT_STREQ(entries[2].ssid, "Second");
  EXPECT_EQ(entries[2].passphrase[0], '\0');
  // A successful station update resets disconnectRounds from 7 to 0.
  EXPECT_EQ(sys_->disconnectRounds, 0);
}

// When the requested name is not in the scan, the call returns CORVEL_FAIL with the table and
// image left byte for byte as they were. The access point it had already stopped stays down.
TEST_F(ConfigUpdateTest, RouterNotFoundLeavesTableAlone) {
  sys_->config.Update_Cfg(Entry(kRouter, 2, "Old", "oldpass12"));
  const auto before = sys_->config.Entries();
  const std::vector<unsigned char> image = Stored();
  fake::chip().apUp = true;
  Router("SomethingElse", "02:dd:00:00:00:04");
  StaConfig sta = Sta("HomeNet", "homepass1");

  EXPECT_EQ(UpdateStaConfig(&sta), CORVEL_FAIL);

  EXPECT_TRUE(Logged("stacfg ssid bssid not find."));
  const auto after = sys_->config.Entries();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(0, std::memcmp(after.data(), before.data(), sizeof(WifiCfg) * after.size()));
  EXPECT_EQ(Stored(), image);
  EXPECT_EQ(fake::Count(EventCall(CORVEL_EVENT_STA_CONNECTING)), 0);
  EXPECT_FALSE(fake::chip().apUp);  // the stop of step 3 stays done
  EXPECT_TRUE(ConfigLockFree());
}

TEST_F(ConfigUpdateTest, SaveFailureIsReportedAndReleasesTheLock) {
  Router("HomeNet", "02:dd:00:00:00:04");
  fake::chip().staLink = 0;
  // A save result of 0 turns the update into CORVEL_E_SAVE.
  SaveResult() = 0;  // the application's storage fails
  StaConfig sta = Sta("HomeNet", "homepass1");
  EXPECT_EQ(UpdateStaConfig(&sta), CORVEL_E_SAVE);
  EXPECT_TRUE(Logged("[corvel]save_cb error"));
  EXPECT_TRUE(ConfigLockFree());
  SaveResult() = -1;
  // With SaveResult back at -1, the same update succeeds. This shows the failed save left the lock
  // free and nothing stuck.
  EXPECT_EQ(UpdateStaConfig(&sta), CORVEL_OK);  // usable again
}

}  // namespace
}  // namespace logic_test
