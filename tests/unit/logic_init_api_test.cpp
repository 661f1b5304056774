// CorvelInit with the LinkSys constructor and access-point setup, and the
// exported query/control/table functions.
#include "station/camera_loop.h"
#include "tests/unit/logic_fixture.h"

namespace logic_test {
namespace {

// Fixture for the CorvelInit tests. Global's apConfig is cleared so that a KitNet name seen after
// init must have been copied from p_, and p_ is a complete, acceptable parameter record that each
// test changes in one place.
class InitTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    Global::GetInstance().apConfig = ApConfig{};
    // Zeroing the record also leaves rootMode at 0, so every test starts in station mode unless it
    // sets rootMode itself.
    std::memset(&p_, 0, sizeof p_);
    p_.saveCb = SaveC;
    p_.loadCb = LoadC;
    p_.setIpCb = SetIpC;
    p_.packetCb = PacketC;
    p_.apIpCb = ApIpC;
    p_.pairedCb = PairedC;
    p_.eventCb = EventC;
    p_.qualityLogGain = 0.5;
    p_.qualityRssiGain = 0.25;
    p_.qualityOffset = 0.125;
    p_.parentBonus = 0.2;
    p_.levelPenalty = 0.05;
    std::strcpy(p_.apIfName, "p2p0");
    p_.ethBridge = 1;
    p_.maxLevel = 4;
    p_.logLevel = 3;
    p_.payloadEncrypted = 1;
    std::strcpy(p_.koPath, "/ko");
    std::strcpy(p_.confPath, "/conf");
    p_.apConfig = KitAp();
    p_.announcePeriod = 5;
  }
  CorvelInitParam p_;
};

TEST_F(InitTest, OrderAndSettings) {
  // A link value of 0 counts as linked, which is why staLinked must read 1 after init.
  fake::chip().staLink = 0;  // station already linked at start
  // This older access-point configuration must be overwritten with the KitNet settings from p_, as
  // the hostapd check further down shows.
  fake::chip().hostapd = Ap("Old", 1, "oldpass12");
  ASSERT_EQ(CorvelInit(&p_), CORVEL_OK);
  LinkSys* sys = LinkSys::Instance();
  ASSERT_NE(sys, nullptr);
  const auto calls = fake::Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), EventCall(CORVEL_EVENT_INIT_DONE));  // last step
  const int setIp = fake::IndexOf("cb setIp br0");
  EXPECT_GE(setIp, 0);
  // The IP callback for br0 has to come before the last recorded call, which is the INIT_DONE
  // event.
  EXPECT_LT(setIp, static_cast<int>(calls.size()) - 1);
  EXPECT_LT(fake::IndexOf("Wifi_Init"), fake::IndexOf("Set_ApSsid KitNet 6"));
  EXPECT_LT(fake::IndexOf("Bridge_Init"), fake::IndexOf("StaMode_Start"));
  EXPECT_EQ(sys->staLinked, 1);
  // GetWifiLevel reports apControl.level, so both read the same value right after init.
  EXPECT_EQ(sys->apControl.level, 127);
  EXPECT_EQ(sys->staControl.qualityLogGain, 0.5);
  EXPECT_EQ(sys->staControl.qualityRssiGain, 0.25);
  EXPECT_EQ(sys->staControl.qualityOffset, 0.125);
  EXPECT_EQ(sys->staControl.parentBonus, 0.2);
  EXPECT_EQ(sys->staControl.levelPenalty, 0.05);
  EXPECT_EQ(CB_PacketProcess, &PacketC);
  Global& g = Global::GetInstance();
  // The repeater configuration is compared byte by byte with the access-point configuration, so
  // the two must be identical copies.
  EXPECT_EQ(0, std::memcmp(&g.apConfig, &g.repeaterApConfig, sizeof(ApConfig)));
  EXPECT_STREQ(g.apConfig.ssid, "KitNet");
  EXPECT_STREQ(fake::chip().hostapd.ssid, "KitNet");
  EXPECT_EQ(GetWifiLevel(), 127);
  // One line, ended by the logger's own line feed.
  EXPECT_TRUE(Logged("[Info]IsConnectRepeater:0.\n["));

  // A second call changes nothing.
  p_.rootMode = 1;
  // The call log is cleared so the empty-log check sees only what the second call did. That call
  // must fail, keep the first instance and ignore the new rootMode.
  fake::chip().calls.clear();
  EXPECT_EQ(CorvelInit(&p_), CORVEL_FAIL);
  EXPECT_EQ(LinkSys::Instance(), sys);
  EXPECT_EQ(g.rootMode, 0);
  EXPECT_TRUE(fake::Calls().empty());
}

// In root mode no station is started. An empty network name is replaced by "S" followed by the
// p2p0 MAC in upper-case hex with colons.
TEST_F(InitTest, RootModeStartsNoStationAndEmptyNameComesFromMac) {
  p_.rootMode = 1;
  std::memset(p_.apConfig.ssid, 0, sizeof p_.apConfig.ssid);
  fake::chip().macs["p2p0"] = fake::Mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  ASSERT_EQ(CorvelInit(&p_), CORVEL_OK);
  EXPECT_EQ(fake::Count("StaMode_Start"), 0);
  EXPECT_STREQ(Global::GetInstance().apConfig.ssid, "S0:1A:2B:3C:4D:5E");
}

TEST_F(InitTest, RefusedRecordsChangeNothing) {
  EXPECT_EQ(CorvelInit(nullptr), CORVEL_E_INVALID_ARG);
  // There are eight records with one defect each: seven each lack a different callback, and the
  // last has a koPath with no terminating NUL.
  CorvelInitParam bad[8];
  for (auto& b : bad) b = p_;
  bad[0].saveCb = nullptr;
  bad[1].loadCb = nullptr;
  bad[2].setIpCb = nullptr;
  bad[3].packetCb = nullptr;
  bad[4].apIpCb = nullptr;
  bad[5].pairedCb = nullptr;
  bad[6].eventCb = nullptr;
  std::memset(bad[7].koPath, 'x', sizeof bad[7].koPath);  // not terminated
  for (auto& b : bad) {
    // rootMode is set on every refused record so the rootMode check after the loop can show that a
    // refused call applies none of its settings.
    b.rootMode = 1;
    EXPECT_EQ(CorvelInit(&b), CORVEL_E_INVALID_ARG);
  }
  EXPECT_EQ(LinkSys::Instance(), nullptr);
  EXPECT_EQ(Global::GetInstance().rootMode, 0);
  EXPECT_TRUE(fake::Calls().empty());
}

// Each row is an init-result and channel pair. A failed Wifi_Init maps to CORVEL_E_WIFI_INIT.
// Channels 0, 15 and 39 are refused, while 14 and 38 are accepted.
TEST_F(InitTest, AccessPointErrorsBecomeResultCodes) {
  struct Row {
    int wifiInit, channel, expected;
  } rows[] = {{-1, 6, CORVEL_E_WIFI_INIT}, {0, 15, CORVEL_E_CHANNEL}, {0, 0, CORVEL_E_CHANNEL},
              {0, 39, CORVEL_E_CHANNEL},   {0, 38, CORVEL_OK},        {0, 14, CORVEL_OK}};
  for (const Row& r : rows) {
    // Each row needs a reset instance and chip, because a successful init installs the instance
    // and the next row's call would otherwise return CORVEL_FAIL.
    LinkSys::ResetInstanceForTest();
    fake::Reset();
    fake::chip().wifiInitResult = r.wifiInit;
    p_.apConfig.channel = r.channel;
    EXPECT_EQ(CorvelInit(&p_), r.expected) << r.channel;
    EXPECT_EQ(LinkSys::Instance() != nullptr, r.expected == CORVEL_OK) << r.channel;
    // The INIT_DONE event is recorded only on success, and exactly once.
    EXPECT_EQ(fake::Count(EventCall(CORVEL_EVENT_INIT_DONE)), r.expected == CORVEL_OK ? 1 : 0);
  }
}

TEST_F(InitTest, FunctionsBeforeInit) {
  unsigned char buf[84] = {};
  char ip[16] = {};
  WifiRssiInfo rssi{};
  StaLinkInfo info{};
  // GetLinkStatus reads Global directly, so it works even though no instance exists. Every other
  // listed call reports CORVEL_E_NOT_INITIALISED and touches no chip function.
  Global::GetInstance().linkStatus = 0x0010;
  EXPECT_EQ(GetLinkStatus(), 0x0010);
  const int results[] = {CorvelNVRLoop(),
                         CorvelIPCLoop(),
                         CorvelStart(),
                         CorvelCancel(),
                         CorvelDestroy(),
                         GetWifiLevel(),
                         GetWifiRssi(&rssi),
                         CorvelGetIPaddr("lo", ip),
                         CorvelGetMACaddr(buf, "lo"),
                         CorvelSetNetStaticIp("1.2.3.4", "lo"),
                         WifiCheckBridgeInterface("p2p0"),
                         WifiGetBestChannel(1),
                         WifiGetMacArray(buf),
                         WifiDelMacArray(0),
                         WifiDelMac2MacArray(buf),
                         UpdateCustomMacDb(buf)};
  for (int r : results) EXPECT_EQ(r, CORVEL_E_NOT_INITIALISED);
  EXPECT_EQ(WifiGetStaLinkInfo(&info), nullptr);
  WifiNetPairing();
  WifiStopNetPairing();
  EXPECT_TRUE(fake::Calls().empty());
}

// Installs sys_ as the process instance so the exported functions act on it. TearDown clears that
// pointer before sys_ is freed along with the fixture.
class ApiTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    sys_ = MakeSys();
    LinkSys::SetInstanceForTest(sys_.get());
  }
  void TearDown() override {
    LinkSys::ResetInstanceForTest();
    LogicTest::TearDown();
  }
  std::unique_ptr<LinkSys> sys_;
};

// With an empty table and no wired link, CorvelStart opens the pairing access point. The order is
// AP_CHANGING, then AP_UP, then the p2p0 IP callback. It also empties the bridge and leaves
// linkReady at 0.
TEST_F(ApiTest, CorvelStartOpensPairingApOnlyWithoutDevicesAndWire) {
  fake::chip().ethLink = -1;
  fake::chip().bridge = {"p2p0", "wlan0"};
  EXPECT_EQ(CorvelStart(), CORVEL_OK);
  const int changing = fake::IndexOf(EventCall(CORVEL_EVENT_AP_CHANGING));
  // The second argument starts the search after the AP_CHANGING entry, so this finds the AP_UP
  // that follows it.
  const int up = fake::IndexOf(EventCall(CORVEL_EVENT_AP_UP), changing);
  EXPECT_GE(changing, 0);
  EXPECT_GT(up, changing);
  EXPECT_GT(fake::IndexOf("cb apIp p2p0", up), up);
  EXPECT_TRUE(fake::chip().bridge.empty());
  EXPECT_EQ(Global::GetInstance().linkReady, 0);

  // One paired device and a linked station: nothing started, no callback.
  fake::chip().calls.clear();
  // The access point is marked down first, so the later check for no ApMode_Start call shows that
  // nothing was started.
  fake::chip().apUp = false;
  sys_->config.Update_Cfg(Entry(kCamB, 0));
  fake::chip().staLink = 0;
  EXPECT_EQ(CorvelStart(), CORVEL_OK);
  EXPECT_EQ(fake::CountPrefix("cb "), 0);
  EXPECT_EQ(fake::Count("ApMode_Start"), 0);
  EXPECT_EQ(Global::GetInstance().linkReady, 1);

  // A wired-port query error counts as link: the station is down, so the
  // access point starts and p2p0 leaves the bridge.
  sys_->config.CleanMacAry();
  fake::chip().ethLink = -2;
  fake::chip().staLink = -3;
  fake::chip().bridge = {"p2p0"};
  EXPECT_EQ(CorvelStart(), CORVEL_OK);
  EXPECT_EQ(fake::CountPrefix("cb "), 0);
  EXPECT_TRUE(fake::chip().apUp);
  EXPECT_TRUE(fake::chip().bridge.empty());
}

// Every band stops the access point. Bands 3 and 7 return 38 and 0 without querying the chip, and
// only band 1 reaches the chip's best-channel query, which gives 6 here.
TEST_F(ApiTest, BestChannelStopsAccessPoint) {
  struct Row {
    int band, expected;
  } rows[] = {{3, 38}, {7, 0}, {1, 6}};
  for (const Row& r : rows) {
    fake::chip().apUp = true;
    EXPECT_EQ(WifiGetBestChannel(r.band), r.expected) << r.band;
    EXPECT_FALSE(fake::chip().apUp);
  }
  EXPECT_EQ(fake::chip().bestChannelBands, std::vector<int>{1});
}

TEST_F(ApiTest, StaLinkInfo) {
  StaLinkInfo info;
  // The 0xEE fill shows that the call writes every byte: with no parent set, the whole record
  // comes back zero.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(WifiGetStaLinkInfo(&info), &info);
  const StaLinkInfo zero{};
  EXPECT_EQ(0, std::memcmp(&info, &zero, sizeof zero));

  // With a router parent (kind 2), the record carries the router's passphrase. With a device
  // parent (kind 1), it leaves the passphrase empty.
  sys_->config.Update_Cfg(Entry(kRouter, 2, "HomeRouter", "routerpass"));
  SetParentTo(sys_->staControl, kRouter, "HomeRouter");
  ASSERT_EQ(WifiGetStaLinkInfo(&info), &info);
  EXPECT_STREQ(info.parentSsid, "HomeRouter");
  EXPECT_EQ(0, std::memcmp(info.parentBssid, kRouter.data(), 6));
  EXPECT_EQ(info.kind, 2);
  EXPECT_TRUE(std::string(info.routerPassphrase) == "routerpass");

  sys_->config.Update_Cfg(Entry(kCamB, 1));
  SetParentTo(sys_->staControl, kCamB, "KitNet");
  ASSERT_EQ(WifiGetStaLinkInfo(&info), &info);
  EXPECT_EQ(info.kind, 1);
  EXPECT_EQ(info.routerPassphrase[0], '\0');
  EXPECT_EQ(WifiGetStaLinkInfo(nullptr), nullptr);
}

TEST_F(ApiTest, CancelWaitsForCameraLoop) {
  // Recorder: stopped stays set, one second.
  const long long t0 = fake::chip().nowMs;
  // With no camera loop running, cancelling costs one second of the fake clock.
  EXPECT_EQ(CorvelCancel(), CORVEL_OK);
  EXPECT_EQ(fake::chip().nowMs - t0, 1000);

  // A camera loop that never finishes its pass: ten delay lines, 11 s.
  CameraLoop loop(sys_->Camera());
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.Pass());
  const long long t1 = fake::chip().nowMs;
  EXPECT_EQ(CorvelCancel(), CORVEL_OK);
  // After the wait, running is 0 and the loop refuses any further pass.
  EXPECT_EQ(fake::chip().nowMs - t1, 11000);
  EXPECT_EQ(sys_->running, 0);
  EXPECT_FALSE(loop.Pass());
}

// The 84-byte buffer is read as 6-byte slots, and an all-zero slot is skipped. UpdateCustomMacDb
// returns 0 when it adds something, and -1 when every MAC is already present or every slot is
// zero.
TEST_F(ApiTest, TableFunctions) {
  unsigned char macs[84] = {};
  std::memcpy(macs + 6, kCamB.data(), 6);
  std::memcpy(macs + 12, kCamC.data(), 6);
  EXPECT_EQ(UpdateCustomMacDb(macs), 0);
  EXPECT_EQ(UpdateCustomMacDb(macs), -1);  // both present
  unsigned char none[84] = {};
  EXPECT_EQ(UpdateCustomMacDb(none), -1);

  unsigned char out[84];
  EXPECT_EQ(WifiGetMacArray(out), 2);
  EXPECT_EQ(0, std::memcmp(out, kCamB.data(), 6));
  // With noBroadcast set, the count is still 2 but the output buffer comes back all zero.
  Global::GetInstance().noBroadcast = 1;
  EXPECT_EQ(WifiGetMacArray(out), 2);
  EXPECT_EQ(0, std::memcmp(out, none, sizeof none));

  unsigned char mac[6];
  std::memcpy(mac, kCamB.data(), 6);
  EXPECT_EQ(WifiDelMac2MacArray(mac), 0);
  EXPECT_EQ(WifiDelMac2MacArray(mac), -1);

  // SaveC now returns 12 instead of the buffer length, and each table call that saves reports
  // CORVEL_E_SAVE.
  SaveResult() = 12;  // the application's storage fails
  EXPECT_EQ(WifiDelMacArray(0), CORVEL_E_SAVE);
  EXPECT_EQ(sys_->config.Count(), 0u);  // the in-memory change is kept
  std::memcpy(mac, kRouter.data(), 6);
  EXPECT_EQ(WifiDelMac2MacArray(mac), CORVEL_E_SAVE);
  EXPECT_EQ(UpdateCustomMacDb(macs), CORVEL_E_SAVE);
  EXPECT_EQ(WifiGetMacArray(nullptr), CORVEL_E_INVALID_ARG);
}

TEST_F(ApiTest, QueriesAndPairingSwitch) {
  Global::GetInstance().linkStatus = 0x0011;
  EXPECT_EQ(GetLinkStatus(), 0x0011);
  sys_->apControl.level = 3;
  EXPECT_EQ(GetWifiLevel(), 3);
  fake::chip().rssi.apRssi = -42;
  fake::chip().rssi.sta[0].rssi = -55;
  WifiRssiInfo info;
  std::memset(&info, 0xEE, sizeof info);
  // Slots the chip did not fill read 0 rather than the 0xEE fill, so the whole record is written.
  EXPECT_EQ(GetWifiRssi(&info), 0);
  EXPECT_EQ(info.apRssi, -42);
  EXPECT_EQ(info.sta[0].rssi, -55);
  EXPECT_EQ(info.sta[13].rssi, 0);
  EXPECT_EQ(GetWifiRssi(nullptr), CORVEL_E_INVALID_ARG);

  fake::chip().bridge = {"wlan0"};
  // WifiCheckBridgeInterface returns 0 for a bridge member and -1 otherwise.
  EXPECT_EQ(WifiCheckBridgeInterface("wlan0"), 0);
  EXPECT_EQ(WifiCheckBridgeInterface("p2p0"), -1);

  WifiStopNetPairing();
  EXPECT_EQ(sys_->netPairing, 0);
  WifiNetPairing();
  EXPECT_EQ(sys_->netPairing, 1);

  char ip[16] = {};
  EXPECT_EQ(CorvelGetIPaddr("no-such-if0", ip), -1);
  // This name is longer than the kernel's interface-name field, so the lookup fails with -1 just
  // like an unknown interface.
  EXPECT_EQ(CorvelGetIPaddr("a-name-too-long-for-ifr", ip), -1);
  unsigned char mac[6] = {1, 1, 1, 1, 1, 1};
  fake::chip().macs["lo"] = fake::Mac{};
  EXPECT_EQ(CorvelGetMACaddr(mac, "lo"), 0);  // loopback: all zero
  EXPECT_EQ(mac[0] | mac[5], 0);
}

// getMac reads hex pairs in either case and ignores spaces. "G1" reads as 0x01, and text that ends
// early leaves the remaining bytes zero.
TEST(GetMac, TextForms) {
  struct Row {
    const char* text;
    fake::Mac mac;
  } rows[] = {{"0a:1B:2c:3D:4e:5F", {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
              {" A: 0:1A:2B:3C:4D", {0x0A, 0x00, 0x1A, 0x2B, 0x3C, 0x4D}},
              {"G1:00:00:00:00:00", {0x01, 0, 0, 0, 0, 0}},
              {"11:22", {0x11, 0x22, 0, 0, 0, 0}}};
  for (const Row& r : rows) {
    unsigned char out[6];
    WifiApControl::getMac(r.text, out);
    EXPECT_EQ(0, std::memcmp(out, r.mac.data(), 6)) << r.text;
  }
}

}  // namespace
}  // namespace logic_test
