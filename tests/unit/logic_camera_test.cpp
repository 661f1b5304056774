// The camera side: first connection (go), the camera loop's passes and
// situations, repeater upkeep and parent re-selection.
#include <system_error>

#include "station/camera_loop.h"
#include "station/wifi_sta_control.h"
#include "tests/unit/logic_fixture.h"

namespace logic_test {
namespace {

class CameraTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    Stored().clear();  // an empty table
    sys_ = MakeSys();
    sys_->staControl.qualityLogGain = 0.5;
    sys_->staControl.qualityRssiGain = 0.25;
    sys_->staControl.qualityOffset = 0.0;
    loop_ = std::make_unique<CameraLoop>(sys_->Camera());
    ASSERT_TRUE(loop_->Start());
    fake::chip().calls.clear();
  }
  // Runs passes until the counter reaches `last`.
  void PassTo(int last) {
    while (loop_->n < last) ASSERT_TRUE(loop_->Pass());
  }
  // Makes the camera linked to `parent` as a successful go() would.
  void Linked(const fake::Mac& parent, int level) {
    SetParentTo(sys_->staControl, parent, "KitNet");
    sys_->staLinked = 1;
    sys_->apControl.level = level;
    fake::chip().staLink = 0;
  }
  std::unique_ptr<LinkSys> sys_;
  std::unique_ptr<CameraLoop> loop_;
};

// ---- first connection

TEST_F(CameraTest, RootModeNeverScansAndAdvertisesLevelOne) {
  Global::GetInstance().rootMode = 1;
  fake::chip().hostapd = Ap("RootNet", 11, "rootpass1");
  sys_->go();
  EXPECT_TRUE(fake::chip().scanRequests.empty());
  EXPECT_TRUE(fake::chip().apUp);
  EXPECT_EQ(Advertised(), std::make_pair(1, 100));
  EXPECT_EQ(fake::chip().bridge, (std::set<std::string>{"p2p0", "eth0"}));
  const int setIp = fake::IndexOf("cb setIp br0");
  EXPECT_GE(setIp, 0);
  EXPECT_GT(fake::IndexOf(EventCall(CORVEL_EVENT_ADDRESSED), setIp), setIp);
  EXPECT_EQ(sys_->staLinked, 0);
  EXPECT_EQ(Global::GetInstance().repeaterApConfig.channel, 11);
}

TEST_F(CameraTest, RootCaseVariants) {
  // noRepeat: the access point is stopped and stays stopped; br0 still handed over.
  Global::GetInstance().rootMode = 1;
  Global::GetInstance().noRepeat = 1;
  fake::chip().apUp = true;
  sys_->go();
  EXPECT_FALSE(fake::chip().apUp);
  EXPECT_EQ(fake::Count("ApMode_Start"), 0);
  EXPECT_EQ(fake::Count("cb setIp br0"), 1);

  // repeater5g: the root's access point goes to channel 38 as a WPA network.
  Global::GetInstance().noRepeat = 0;
  Global::GetInstance().repeater5g = 1;
  fake::chip().hostapd.openNetwork = 1;
  sys_->go();
  EXPECT_EQ(fake::chip().hostapd.channel, 38);
  EXPECT_EQ(fake::chip().hostapd.openNetwork, 0);
}

TEST_F(CameraTest, StationJoinsBestParentAndAdvertisesNextLevel) {
  fake::chip().staLink = 0;
  fake::chip().scanDefault = {Node(kCamB, -60, 2, 0.8)};
  fake::chip().bridge = {"p2p0"};
  sys_->go();
  EXPECT_EQ(sys_->staLinked, 1);
  EXPECT_EQ(Global::GetInstance().linkStatus.load() & 0x0010u, 0x0010u);
  EXPECT_EQ(fake::chip().bridge, (std::set<std::string>{"wlan0"}));
  const int connecting = fake::IndexOf(EventCall(CORVEL_EVENT_STA_CONNECTING));
  const int setIp = fake::IndexOf("cb setIp br0", connecting);
  EXPECT_GE(connecting, 0);
  EXPECT_GT(setIp, connecting);
  EXPECT_GT(fake::IndexOf(EventCall(CORVEL_EVENT_STA_CONNECTED), setIp), setIp);
  // Level 2 parent with rela 80 heard at -60 dBm: level 3, CalcRela 0.4.
  EXPECT_EQ(Advertised(), std::make_pair(3, 40));
}

// The link is reported as soon as the application has addressed the bridge,
// and two seconds after handing it over at the latest.
TEST_F(CameraTest, LinkReportedOnceTheBridgeIsAddressed) {
  struct Row {
    const char* name;
    long long addressAfterMs;  // after the bridge is handed over; -1: never
    long long minWaitMs, maxWaitMs;
  };
  const Row rows[] = {
      {"already addressed (parent change)", 0, 0, 0},
      {"addressed by DHCP after 300 ms", 300, 300, 350},
      {"never addressed", -1, 2000, 2050},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::chip().calls.clear();
    fake::chip().ips.erase("br0");
    sys_->staLinked = 0;
    fake::chip().staLink = 0;
    fake::chip().scanDefault = {Node(kCamB, -60, 2, 0.8)};
    if (row.addressAfterMs == 0) fake::chip().ips["br0"] = "192.168.1.20";
    long long handedOver = -1;
    fake::chip().onSleep = [&](long long now) {
      if (handedOver < 0 && fake::IndexOf("cb setIp br0") >= 0) handedOver = now - 50;
      if (handedOver >= 0 && row.addressAfterMs > 0 && now - handedOver >= row.addressAfterMs)
        fake::chip().ips["br0"] = "192.168.1.20";
    };
    sys_->go();
    fake::chip().onSleep = nullptr;
    ASSERT_EQ(sys_->staLinked, 1);
    const long long waited = handedOver < 0 ? 0 : fake::chip().nowMs - handedOver;
    EXPECT_GE(waited, row.minWaitMs);
    EXPECT_LE(waited, row.maxWaitMs);
  }
}

// A parent joined after its key check is registered at once while
// registrations are open: otherwise nodes that announce themselves before it
// limit the searches to themselves, and a search after the parent moved (a
// new channel, before it announced itself) leaves it out for good.
TEST_F(CameraTest, JoinedParentIsRegisteredWhileRegistrationsAreOpen) {
  struct Row {
    const char* name;
    bool registrationsOpen, noBroadcast, registered;
    bool searchedFor;  // by the next search, once another node is in the table
  };
  const Row rows[] = {
      {"registrations open", true, false, true, true},
      {"registrations closed: the table is the application's", false, false, false, false},
      {"no broadcasts: searches ask for no node in particular", true, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Stored().clear();  // an empty table
    sys_ = MakeSys();
    sys_->staControl.qualityLogGain = 0.5;
    sys_->staControl.qualityRssiGain = 0.25;
    sys_->staControl.qualityOffset = 0.0;
    sys_->netPairing = row.registrationsOpen ? 1 : 0;
    Global::GetInstance().noBroadcast = row.noBroadcast ? 1 : 0;
    fake::chip().calls.clear();
    fake::chip().staLink = 0;
    fake::chip().scanDefault = {Node(kRecorder, -50, 1, 1.0)};
    sys_->go();
    ASSERT_EQ(sys_->staLinked, 1);
    EXPECT_EQ(sys_->config.FindLastByMac(kRecorder.data(), nullptr), row.registered);
    EXPECT_EQ(fake::Count("cb paired"), row.registered ? 1 : 0);
    WifiCfg other{};
    std::memcpy(other.mac, kCamC.data(), 6);
    ASSERT_EQ(sys_->config.Update_Cfg(other), 0);  // heard later
    sys_->staLinked = 0;
    sys_->go();  // the same parent again: nothing more to register
    // The driver reports only the nodes a search names (none named: all).
    const ScanRequest& search = fake::chip().scanRequests.back();
    bool named = false;
    for (const auto& mac : search.macs) named = named || std::memcmp(mac, kRecorder.data(), 6) == 0;
    EXPECT_EQ(named, row.searchedFor);
    EXPECT_EQ(fake::Count("cb paired"), row.registered ? 1 : 0);
  }
  Global::GetInstance().noBroadcast = 0;
}

TEST_F(CameraTest, SecondScanBestIsJoinedOnChannel38) {
  fake::chip().staLink = 0;
  fake::chip().scanResponder = [](const ScanRequest& req) {
    if (req.channel == 0) return std::vector<_Wifi_Recv_Info>{Node(kCamB, -70, 2, 0.8)};
    return std::vector<_Wifi_Recv_Info>{Node(kCamC, -50, 1, 1.0, KitAp(), 6)};
  };
  sys_->go();
  unsigned char parent[6];
  sys_->staControl.parentBssid(parent);
  EXPECT_EQ(0, std::memcmp(parent, kCamC.data(), 6));
  EXPECT_EQ(fake::chip().hostapd.channel, 38);
}

TEST_F(CameraTest, NoCandidateLogsAndCallsNothing) {
  sys_->go();
  EXPECT_TRUE(Logged("Scanning ERROR, 0 result."));
  EXPECT_EQ(fake::CountPrefix("cb "), 0);
  EXPECT_EQ(fake::chip().scanRequests.size(), 2u);
}

TEST_F(CameraTest, TenthConnectFailureRestartsStationEleventhDoesNot) {
  fake::chip().staLink = -3;
  fake::chip().scanDefault = {Node(kCamB, -60, 1, 1.0)};
  Global& g = Global::GetInstance();
  g.connectFailures = 8;
  for (int attempt = 9; attempt <= 11; ++attempt) {
    fake::chip().calls.clear();
    sys_->go();
    EXPECT_EQ(g.connectFailures, attempt);
    EXPECT_TRUE(Logged("CONNECT Failed"));
    // Connect itself stops and starts the station once.
    const int restarts = attempt == 10 ? 2 : 1;
    EXPECT_EQ(fake::Count("StaMode_Stop"), restarts) << attempt;
    EXPECT_EQ(fake::Count("StaMode_Start"), restarts) << attempt;
  }
  EXPECT_EQ(sys_->staLinked, 0);
}

// ---- camera loop situations

// The first search comes at the first pass, the next ones checkPeriod passes
// after the one before.
TEST_F(CameraTest, SearchingCallsGoEveryCheckPeriod) {
  PassTo(1);
  EXPECT_EQ(fake::chip().scanRequests.size(), 2u);  // one go(): both channel settings
  PassTo(5);
  EXPECT_EQ(fake::chip().scanRequests.size(), 2u);
  PassTo(6);
  EXPECT_EQ(fake::chip().scanRequests.size(), 4u);
  EXPECT_EQ(sys_->disconnectRounds, 6);
  Global::GetInstance().checkPeriod = 185;  // grown after key errors
  PassTo(190);
  EXPECT_EQ(fake::chip().scanRequests.size(), 4u);
  PassTo(191);
  EXPECT_EQ(fake::chip().scanRequests.size(), 6u);
}

TEST_F(CameraTest, LinkedPassesAndLinkLoss) {
  Linked(kRecorder, 2);
  sys_->disconnectRounds = 3;
  Global::GetInstance().linkReady = 0;
  PassTo(4);
  EXPECT_TRUE(fake::chip().scanRequests.empty());
  EXPECT_EQ(sys_->disconnectRounds, 0);
  EXPECT_EQ(Global::GetInstance().linkReady, 1);

  // The link drops: station and access point stopped, go() in the same pass.
  fake::chip().staLink = -3;
  fake::chip().calls.clear();
  ASSERT_TRUE(loop_->Pass());
  EXPECT_TRUE(Logged("WIFI WAS DISCONNECT RET=-3"));
  EXPECT_EQ(sys_->staLinked, 0);
  const int stop = fake::IndexOf("StaMode_Stop");
  EXPECT_GE(stop, 0);
  EXPECT_GT(fake::IndexOf("Get_WifiInfo 0", stop), stop);
}

TEST_F(CameraTest, StateFollowsJoinLossAndRootAndLogsEachChangeOnce) {
  EXPECT_EQ(sys_->State(), CameraState::Searching);
  fake::chip().staLink = 0;
  fake::chip().scanDefault = {Node(kCamB, -60, 2, 0.8)};
  sys_->go();
  EXPECT_EQ(sys_->State(), CameraState::Linked);
  EXPECT_EQ(sys_->staLinked, 1);

  fake::chip().staLink = -3;
  fake::chip().scanDefault = {};
  loop_->UplinkCheck();
  EXPECT_EQ(sys_->State(), CameraState::Searching);
  EXPECT_EQ(sys_->staLinked, 0);
  EXPECT_TRUE(Logged("camera state linked -> searching (station link lost)"));

  Global::GetInstance().rootMode = 1;
  sys_->go();
  sys_->go();
  EXPECT_EQ(sys_->State(), CameraState::Root);
  const std::string log = LogText();
  const std::string root = "camera state searching -> root";
  EXPECT_EQ(log.find(root), log.rfind(root)) << "one line per change";
}

TEST_F(CameraTest, WiredLinkBecomesRootWithBridging) {
  Global& g = Global::GetInstance();
  g.ethDetect = 1;
  g.linkStatus = 0x0011;
  fake::chip().ethLink = 0;
  ASSERT_TRUE(loop_->Pass());
  EXPECT_EQ(sys_->ethState, 0);
  EXPECT_EQ(g.linkStatus.load(), 0x0001u);
  EXPECT_GE(fake::IndexOf(EventCall(CORVEL_EVENT_ETH_UP)), 0);
  EXPECT_GT(fake::IndexOf(EventCall(CORVEL_EVENT_ADDRESSED)), fake::IndexOf("cb setIp br0"));
  EXPECT_EQ(sys_->apControl.level, 1);
  EXPECT_TRUE(fake::chip().bridge.count("eth0"));
  // A wired root needs no station: no go() from the uplink check, no
  // disconnect counting.
  fake::chip().calls.clear();
  PassTo(10);
  EXPECT_TRUE(fake::chip().scanRequests.empty());
  EXPECT_EQ(sys_->disconnectRounds, 0);

  // The link drops: 0x0011 keeps the station bit only, eth0 leaves the bridge.
  g.linkStatus = 0x0011;
  fake::chip().ethLink = -1;
  ASSERT_TRUE(loop_->Pass());
  EXPECT_EQ(g.linkStatus.load(), 0x0010u);
  EXPECT_FALSE(fake::chip().bridge.count("eth0"));
  EXPECT_EQ(sys_->ethState, -1);
}

TEST_F(CameraTest, WiredLinkWithoutBridgingAddressesEth0) {
  Global& g = Global::GetInstance();
  g.ethDetect = 1;
  g.ethBridge = 0;
  fake::chip().ethLink = 0;
  ASSERT_TRUE(loop_->Pass());
  const int setIp = fake::IndexOf("cb setIp eth0");
  EXPECT_GE(setIp, 0);
  EXPECT_GT(fake::IndexOf(EventCall(CORVEL_EVENT_ADDRESSED), setIp), setIp);
  PassTo(5);
  EXPECT_EQ(fake::chip().scanRequests.size(), 2u);  // still searching over Wi-Fi
  EXPECT_EQ(sys_->disconnectRounds, 0);             // disconnect watch off
}

TEST_F(CameraTest, EthDetectOffLeavesStateUnknown) {
  fake::chip().ethLink = 0;
  PassTo(3);
  EXPECT_EQ(sys_->ethState, -2);
  EXPECT_EQ(sys_->disconnectRounds, 3);
}

TEST_F(CameraTest, ConfiguredRootKeepsItsAccessPoint) {
  Global::GetInstance().rootMode = 1;
  fake::chip().hostapd = Ap("RootNet", 11, "rootpass1");
  PassTo(4);
  EXPECT_EQ(fake::Count("ApMode_Start"), 0);
  ASSERT_TRUE(loop_->Pass());  // pass 5: the root check finds it down
  EXPECT_TRUE(fake::chip().apUp);
  EXPECT_EQ(Advertised(), std::make_pair(1, 100));
  EXPECT_EQ(fake::Count("cb setIp br0"), 1);
  EXPECT_TRUE(fake::chip().scanRequests.empty());
  EXPECT_EQ(Global::GetInstance().repeaterApConfig.channel, 11);
  PassTo(10);  // up: nothing more
  EXPECT_EQ(fake::Count("ApMode_Start"), 1);
}

TEST_F(CameraTest, RootLosingWiredLinkOn38AnnouncesAndFallsBack) {
  Global& g = Global::GetInstance();
  g.rootMode = 1;
  g.ethDetect = 1;
  std::vector<size_t> sent;
  sys_->bcastSock2 = 9;
  sys_->sendDatagram = [&](int, const void*, size_t len, uint16_t port) {
    EXPECT_EQ(port, LinkSys::kRepeaterOfflinePort);
    sent.push_back(len);
    return static_cast<long>(len);
  };
  sys_->ethState = 0;
  for (int channel : {36, 38}) {
    sent.clear();
    fake::chip().calls.clear();
    fake::chip().hostapd = Ap("Repeat5G", channel, "fivegpass");
    fake::chip().ethScript = {-1, -1};
    sys_->ethState = 0;
    loop_->WiredWatch();
    EXPECT_EQ(sent, std::vector<size_t>(5, 1500));
    EXPECT_EQ(fake::Count(EventCall(CORVEL_EVENT_AP_CHANGING)), channel == 38 ? 1 : 0);
    if (channel == 38) {
      EXPECT_STREQ(fake::chip().hostapd.ssid, "KitNet");
    }
  }
}

TEST_F(CameraTest, WiredStateAtBootIsNoLossAndLinkSetsTheWiredBit) {
  Global& g = Global::GetInstance();
  g.rootMode = 1;
  g.ethDetect = 1;
  int sent = 0;
  sys_->bcastSock2 = 9;
  sys_->sendDatagram = [&](int, const void*, size_t len, uint16_t) {
    ++sent;
    return static_cast<long>(len);
  };
  // No cable at boot: the state was unknown, nothing was lost.
  fake::chip().ethLink = -1;
  loop_->WiredWatch();
  EXPECT_EQ(sys_->ethState, -1);
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(Logged("ETH0 OFFLINE"));
  // Cable in: the wired bit is what GetLinkStatus reports.
  g.linkStatus = 0;
  fake::chip().ethLink = 0;
  loop_->WiredWatch();
  EXPECT_EQ(GetLinkStatus(), 0x0001);
  // Cable out: a real loss, announced five times.
  fake::chip().ethLink = -1;
  loop_->WiredWatch();
  EXPECT_EQ(GetLinkStatus(), 0);
  EXPECT_EQ(sent, 5);
}

TEST_F(CameraTest, FallBackAfterDisconnectLimit) {
  Global& g = Global::GetInstance();
  g.disconnectLimit = 30;
  g.checkPeriod = 0;  // no go() in this test
  fake::chip().hostapd = Ap("OwnNet", 1, "ownpass12");
  PassTo(29);
  EXPECT_EQ(fake::Count(EventCall(CORVEL_EVENT_AP_CHANGING)), 0);
  ASSERT_TRUE(loop_->Pass());
  EXPECT_TRUE(Logged("Wifi disconnect log,change AP"));
  EXPECT_STREQ(fake::chip().hostapd.ssid, "KitNet");
  EXPECT_TRUE(fake::chip().apUp);
  const int changing = fake::IndexOf(EventCall(CORVEL_EVENT_AP_CHANGING));
  const int apIp = fake::IndexOf("cb apIp p2p0", changing);
  EXPECT_GE(changing, 0);
  EXPECT_GT(apIp, changing);
  EXPECT_GT(fake::IndexOf(EventCall(CORVEL_EVENT_AP_UP), apIp), apIp);
  EXPECT_EQ(g.linkReady, 0);
  EXPECT_EQ(sys_->disconnectRounds, 0);
  PassTo(60);  // the next 30 passes only reset the count
  EXPECT_EQ(fake::Count(EventCall(CORVEL_EVENT_AP_CHANGING)), 1);
  EXPECT_EQ(sys_->disconnectRounds, 0);
}

TEST_F(CameraTest, AnnouncementsEveryPeriod) {
  Global& g = Global::GetInstance();
  g.checkPeriod = 0;
  std::vector<std::vector<unsigned char>> sent;
  sys_->bcastSock = 7;
  sys_->sendDatagram = [&](int fd, const void* buf, size_t len, uint16_t port) {
    EXPECT_EQ(fd, 7);
    EXPECT_EQ(port, LinkSys::kAnnouncePort);
    const auto* b = static_cast<const unsigned char*>(buf);
    sent.emplace_back(b, b + len);
    return static_cast<long>(len);
  };
  Linked(kRecorder, 2);
  PassTo(10);
  ASSERT_EQ(sent.size(), 2u);
  const std::vector<unsigned char> expected{'v',  'e',  'l',  'm',  'o', 0x02, 0x11, 0x22, 0x33,
                                            0x44, 0x55, 0x02, 0xAA, 0,   0,    0,    1,    0};
  EXPECT_EQ(sent[0], expected);
  g.announcePeriod = 0;
  PassTo(20);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(CameraTest, StoppedLoopEnds) {
  ASSERT_TRUE(loop_->Pass());
  EXPECT_EQ(sys_->stopped, 0);
  sys_->running = 0;
  EXPECT_FALSE(loop_->Pass());
  loop_->Stop();
  EXPECT_EQ(sys_->stopped, 1);
  EXPECT_TRUE(Logged("Loop Stop"));
}

TEST_F(CameraTest, SecondLoopIsBusy) { EXPECT_EQ(sys_->loop(), CORVEL_E_BUSY); }

TEST_F(CameraTest, ListenerThreadThatCannotStartIsLoggedAndRetried) {
  sys_->running = 0;
  sys_->listenersEnabled = true;
  sys_->spawnDetached = [](void (*)(Broadcaster*), Broadcaster*) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  CameraLoop again(sys_->Camera());
  const size_t logBefore = LogText().size();
  EXPECT_TRUE(again.Start());              // the loop runs without its listeners
  EXPECT_GT(LogText().size(), logBefore);  // and says so

  int started = 0;
  sys_->spawnDetached = [&started](void (*)(Broadcaster*), Broadcaster*) { ++started; };
  sys_->running = 0;
  EXPECT_TRUE(again.Start());
  EXPECT_EQ(started, 2);
  sys_->running = 0;
  EXPECT_TRUE(again.Start());
  EXPECT_EQ(started, 2);  // once per process
}

// ---- repeater upkeep and re-selection

TEST_F(CameraTest, UpkeepFollowsParentLevel) {
  struct Row {
    int parentLevel, parentRela, ownLevel;
    int advertisedLevel;  // -1: level error, nothing advertised
  } rows[] = {
      {1, 100, 2, 2},
      {9, 80, 3, 3},    // above maxLevel: taken as own level - 1
      {127, 0, 2, -1},  // parent lost its uplink
      {3, 80, 2, -1},   // parent now deeper than this camera
  };
  Global::GetInstance().reselectLimit = 1000;
  for (const Row& r : rows) {
    Linked(kRecorder, r.ownLevel);
    fake::chip().apUp = true;
    fake::chip().userData.clear();
    loop_->delay_times = 0;
    fake::chip().scanReplies = {{fake::LevelEntry(kRecorder, -60, r.parentLevel, r.parentRela)},
                                {}};
    ASSERT_TRUE(loop_->Upkeep());
    if (r.advertisedLevel < 0) {
      EXPECT_EQ(loop_->delay_times, 1) << r.parentLevel;
      EXPECT_TRUE(fake::chip().userData.empty());
    } else {
      EXPECT_EQ(loop_->delay_times, 0) << r.parentLevel;
      EXPECT_EQ(Advertised().first, r.advertisedLevel) << r.parentLevel;
    }
  }
}

TEST_F(CameraTest, DeadAccessPointOfARepeaterIsRestartedWithItsPayload) {
  struct Row {
    const char* name;
    bool linked, noRepeat, apUp;
    bool restarted;
  } rows[] = {
      {"linked repeater, hostapd gone", true, false, false, true},
      {"access point running", true, false, true, false},
      {"no uplink", false, false, false, false},
      {"repeating switched off", true, true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Global::GetInstance().noRepeat = r.noRepeat;
    if (r.linked) {
      Linked(kRecorder, 3);
    } else {
      sys_->staLinked = 0;
    }
    sys_->apControl.level = 3;
    fake::chip().apUp = r.apUp;
    fake::chip().userData.clear();
    fake::chip().calls.clear();
    EXPECT_EQ(loop_->KeepRepeating(), r.restarted);
    EXPECT_EQ(fake::Count("ApMode_Start"), r.restarted ? 1 : 0);
    EXPECT_EQ(Advertised().first, r.restarted ? 3 : -1);
  }
}

TEST_F(CameraTest, UpkeepWithoutUplinkOrWithNoRepeat) {
  fake::chip().apUp = true;
  ASSERT_TRUE(loop_->Upkeep());
  EXPECT_EQ(Advertised(), std::make_pair(127, 0));

  Global::GetInstance().noRepeat = 1;
  Global::GetInstance().reselectLimit = 1000;
  Linked(kRecorder, 2);
  fake::chip().apUp = false;
  fake::chip().userData.clear();
  fake::chip().calls.clear();
  ASSERT_TRUE(loop_->Upkeep());
  EXPECT_EQ(fake::Count("ApMode_Start"), 0);        // no keep-alive
  EXPECT_TRUE(fake::chip().userData.empty());       // no beacon refresh
  EXPECT_EQ(fake::chip().scanRequests.size(), 1u);  // the re-scan still runs
}

// A better node in the re-scan: whether the camera switches at once or
// counts a delay first, by the parent's pairing and the re-selection limit.
struct ReselectRow {
  const char* name;
  bool parentPaired;
  int limit;
  bool switches;
  int delayAfter;
};

class ReselectTest : public CameraTest, public ::testing::WithParamInterface<ReselectRow> {};

TEST_P(ReselectTest, DelayTimesAndReselectLimit) {
  const ReselectRow& r = GetParam();
  Global::GetInstance().reselectLimit = r.limit;
  if (r.parentPaired) sys_->config.Update_Cfg(Entry(kRecorder, 0));
  Linked(kRecorder, 2);
  fake::chip().apUp = true;
  // Parent beacon sane, then a re-scan where camera C (level 1) is best.
  fake::chip().scanReplies = {{fake::LevelEntry(kRecorder, -60, 1, 100)},
                              {Node(kCamC, -50, 1, 1.0)}};
  const bool goesOn = loop_->Upkeep();
  unsigned char parent[6];
  sys_->staControl.parentBssid(parent);
  EXPECT_EQ(0 == std::memcmp(parent, kCamC.data(), 6), r.switches);
  EXPECT_EQ(loop_->delay_times, r.delayAfter);
  EXPECT_TRUE(goesOn);
  if (r.switches) {
    EXPECT_EQ(Advertised().first, 2);
    EXPECT_EQ(fake::chip().bridge, (std::set<std::string>{"p2p0", "wlan0"}));
    EXPECT_GE(fake::IndexOf("cb setIp br0"), 0);
    EXPECT_EQ(Global::GetInstance().linkStatus.load() & 0x0010u, 0x0010u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReselectTest,
    ::testing::Values(ReselectRow{"paired parent no limit", true, 0, true, 0},
                      ReselectRow{"paired parent limit 5", true, 5, false, 1},
                      ReselectRow{"unpaired parent limit 5", false, 5, true, 0},
                      ReselectRow{"unpaired parent no limit", false, 0, true, 0}),
    [](const ::testing::TestParamInfo<ReselectRow>& info) { return TestName(info.param.name); });

TEST_F(CameraTest, FailedSwitchEndsPassWithoutLink) {
  Linked(kRecorder, 2);
  fake::chip().apUp = true;
  fake::chip().scanReplies = {{fake::LevelEntry(kRecorder, -60, 1, 100)},
                              {Node(kCamC, -50, 1, 1.0)}};
  fake::chip().staLinkScript = {0};  // the first check in the pass, then down
  fake::chip().staLink = -3;
  loop_->n = 14;
  const long long before = fake::chip().nowMs;
  ASSERT_TRUE(loop_->Pass());
  EXPECT_EQ(sys_->staLinked, 0);
  EXPECT_EQ(loop_->delay_times, 0);
  EXPECT_TRUE(Logged("CONNECT Failed"));
  // 1 s after DisConnect, the access point restart (2 x 50 ms) and the 15
  // link checks; the pass's own sleep is skipped.
  EXPECT_EQ(fake::chip().nowMs - before, 16100);
}

// ---- neighbouring kits and forged beacons: a node whose key check failed
// is left out of the rating for a while, and the searches of a camera that
// hears only such nodes back off.

constexpr unsigned char kOtherKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A node of another kit (or a forger): a well-formed payload under a key
// that is not ours, advertising the best level and quality there is.
_Wifi_Recv_Info Foreign(const fake::Mac& bssid, int signal) {
  const auto pri = BuildPriData(1, 0, 1.0, Ap("TheirNet", 11, "theirpass1"), kOtherKey);
  return fake::ScanEntry(bssid, "TheirNet", 11, signal, pri.data(), pri.size());
}

fake::Mac Numbered(int i) {
  return {
      0x06, 0xEE, 0x00, 0x00, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
}

// Runs passes up to `last` and returns the passes in which the camera
// searched (each search is two scans).
std::vector<int> SearchesUpTo(CameraLoop& loop, int last) {
  std::vector<int> passes;
  while (loop.n < last) {
    const size_t before = fake::chip().scanRequests.size();
    EXPECT_TRUE(loop.Pass());
    if (fake::chip().scanRequests.size() != before) passes.push_back(loop.n);
  }
  return passes;
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The next search comes checkPeriod passes after the last one, checkPeriod
// growing by 5 per search that found only foreign nodes: whether their key
// was tried again (a new node each time) or they were left out (the same
// node, on the ignore list).
struct BackOffRow {
  const char* name;
  bool newNodeEachSearch;
  int keyErrors;
};

class BackOffTest : public CameraTest, public ::testing::WithParamInterface<BackOffRow> {};

TEST_P(BackOffTest, SearchesBackOffWhenOnlyForeignNodesAreHeard) {
  const BackOffRow& c = GetParam();
  const int before = Occurrences(LogText(), "Connect failed,ERROR KEY!");
  int searches = 0;
  fake::chip().scanResponder = [&](const ScanRequest& req) {
    if (req.channel == 0) ++searches;
    return std::vector<_Wifi_Recv_Info>{Foreign(Numbered(c.newNodeEachSearch ? searches : 0), -40)};
  };
  EXPECT_EQ(SearchesUpTo(*loop_, 101), (std::vector<int>{1, 11, 26, 46, 71, 101}));
  EXPECT_EQ(Global::GetInstance().checkPeriod, 35);
  EXPECT_EQ(fake::chip().staLink, -2);  // never joined
  EXPECT_EQ(fake::CountPrefix("Wifi_Connect"), 0);
  EXPECT_EQ(Occurrences(LogText(), "Connect failed,ERROR KEY!") - before, c.keyErrors);
}

INSTANTIATE_TEST_SUITE_P(Rows, BackOffTest,
                         ::testing::Values(BackOffRow{"one foreign kit", false, 1},
                                           BackOffRow{"a new foreign node each search", true, 6}),
                         [](const ::testing::TestParamInfo<BackOffRow>& info) {
                           return TestName(info.param.name);
                         });

TEST_F(CameraTest, BackOffStaysWithin185Passes) {
  Global::GetInstance().checkPeriod = 175;
  fake::chip().scanDefault = {Foreign(Numbered(1), -40)};
  EXPECT_EQ(SearchesUpTo(*loop_, 1200), (std::vector<int>{1, 181, 366, 551, 736, 921, 1106}));
  EXPECT_EQ(Global::GetInstance().checkPeriod, 185);
}

// A forged beacon (level 1, quality 100, strong, wrong key) next to the
// genuine recorder: the first search tries the forger and fails its key,
// the next one joins the recorder.
TEST_F(CameraTest, ForgedBeaconIsLeftOutAndTheNextSearchJoinsTheRecorder) {
  fake::chip().staLink = 0;
  fake::chip().scanDefault = {Foreign(kCamC, -35), Node(kRecorder, -70, 1, 1.0)};
  EXPECT_EQ(SearchesUpTo(*loop_, 14), (std::vector<int>{1, 11}));
  EXPECT_EQ(sys_->staControl.ignored.Contains(kCamC.data(), fake::chip().nowMs), true);
  EXPECT_EQ(sys_->staLinked, 1);
  unsigned char parent[6];
  sys_->staControl.parentBssid(parent);
  EXPECT_EQ(std::memcmp(parent, kRecorder.data(), 6), 0);
  EXPECT_EQ(fake::Count("Wifi_Connect KitNet"), 1);
  EXPECT_EQ(fake::CountPrefix("Wifi_Connect TheirNet"), 0);
  // The forger stays out of the re-selection scans too.
  const _Wifi_Recv_Info best = sys_->staControl.Scanning(6);
  EXPECT_EQ(std::memcmp(best.bssid, kRecorder.data(), 6), 0);
}

// How long a node is left out, the report behind CorvelGetIgnoredNodes, and
// the bound on the list.
TEST_F(CameraTest, IgnoreListTimesOutAndIsBounded) {
  IgnoreList list;
  const long long t0 = 1000;
  list.Add(kCamB.data(), t0);
  list.Add(kCamC.data(), t0 + 100000);
  EXPECT_TRUE(list.Contains(kCamB.data(), t0 + IgnoreList::kDurationMs - 1));
  EXPECT_FALSE(list.Contains(kCamB.data(), t0 + IgnoreList::kDurationMs));
  EXPECT_FALSE(list.Contains(kRecorder.data(), t0));

  CorvelIgnoredNodes report;
  ASSERT_EQ(list.Report(&report, t0 + 200000), 2);
  EXPECT_EQ(report.ignoreSeconds, 300);
  EXPECT_EQ(std::memcmp(report.node[0].bssid, kCamC.data(), 6), 0);  // longest left first
  EXPECT_EQ(report.node[0].secondsLeft, 200);
  EXPECT_EQ(report.node[1].secondsLeft, 100);
  list.Add(kCamB.data(), t0 + 200000);  // failed again: its time starts again
  ASSERT_EQ(list.Report(&report, t0 + 200000), 2);
  EXPECT_EQ(report.node[0].secondsLeft, 300);
  EXPECT_EQ(list.Report(&report, t0 + 600000), 0);

  IgnoreList full;
  for (int i = 0; i <= IgnoreList::kCapacity; ++i) full.Add(Numbered(i).data(), i);
  EXPECT_EQ(full.Report(&report, IgnoreList::kCapacity), IgnoreList::kCapacity);
  EXPECT_FALSE(full.Contains(Numbered(0).data(), IgnoreList::kCapacity));  // ended first, made room
  EXPECT_TRUE(full.Contains(Numbered(IgnoreList::kCapacity).data(), IgnoreList::kCapacity));
}

TEST_F(CameraTest, ExportedReportNamesTheNodesOnly) {
  EXPECT_EQ(CorvelGetIgnoredNodes(nullptr), CORVEL_E_NOT_INITIALISED);
  LinkSys::SetInstanceForTest(sys_.get());
  EXPECT_EQ(CorvelGetIgnoredNodes(nullptr), CORVEL_E_INVALID_ARG);
  fake::chip().scanDefault = {Foreign(kCamC, -35)};
  SearchesUpTo(*loop_, 1);
  CorvelIgnoredNodes report;
  ASSERT_EQ(CorvelGetIgnoredNodes(&report), 1);
  EXPECT_EQ(std::memcmp(report.node[0].bssid, kCamC.data(), 6), 0);
  EXPECT_EQ(report.node[0].secondsLeft, 299);  // the pass slept one second after the search
}

}  // namespace
}  // namespace logic_test
