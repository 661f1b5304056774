// A camera of the kit told to join a router (UpdateStaConfig) while its loop
// runs: the loop leaves the station alone meanwhile, the router becomes the
// parent, and the camera stays with it until the router is lost.
#include "station/camera_loop.h"
#include "tests/unit/logic_installed_fixture.h"

namespace logic_test {
namespace {

StaConfig Sta(const char* ssid, const char* pass) {
  StaConfig c;
  std::memset(&c, 0, sizeof c);
  std::strncpy(c.ssid, ssid, sizeof c.ssid);
  std::strncpy(c.passphrase, pass, sizeof c.passphrase);
  return c;
}

class RouterJoinTest : public InstalledTest {
 protected:
  void SetUp() override {
    InstalledTest::SetUp();
    sys_->staControl.qualityLogGain = 0.5;
    sys_->staControl.qualityRssiGain = 0.25;
    sys_->staControl.qualityOffset = 0.0;
    loop_ = std::make_unique<CameraLoop>(sys_->Camera());
    ASSERT_TRUE(loop_->Start());
    fake::chip().routerSsid = "HomeNet";
    fake::chip().routerBssidText = "02:dd:00:00:00:04";
    fake::chip().routerChannel = 11;
    fake::chip().routerRssi = -45;
  }
  void TearDown() override {
    fake::chip().onSleep = nullptr;
    InstalledTest::TearDown();
  }

  // A camera at level 2 under the recorder, its own access point up.
  void InTheKit() {
    sys_->config.Update_Cfg(Entry(kRecorder, 1));
    SetParentTo(sys_->staControl, kRecorder, "KitNet");
    sys_->staLinked = 1;
    sys_->apControl.level = 2;
    Global::GetInstance().linkStatus = 0x0010;
    fake::chip().apUp = true;
    fake::chip().staLink = 0;
  }

  // The air: the recorder at recorderDbm and, when heard, the router on
  // channel 11 (no payload); a scan answers only for the addresses asked.
  void Air(int recorderDbm, bool routerHeard) {
    fake::chip().scanResponder = [recorderDbm, routerHeard](const ScanRequest& req) {
      std::vector<_Wifi_Recv_Info> heard;
      for (const auto& e :
           {Node(kRecorder, recorderDbm, 1, 1.0), fake::ScanEntry(kRouter, "HomeNet", 11, -70)}) {
        if (!routerHeard && std::memcmp(e.bssid, kRouter.data(), 6) == 0) continue;
        for (const auto& mac : req.macs)
          if (std::memcmp(mac, e.bssid, 6) == 0) heard.push_back(e);
      }
      return heard;
    };
  }

  // Runs a loop pass at every sleep of the caller (not inside a pass).
  void LoopRunsAlongside() {
    fake::chip().onSleep = [this](long long) {
      if (inPass_) return;
      inPass_ = true;
      loop_->Pass();
      ++passesAlongside_;
      inPass_ = false;
    };
  }

  std::string Parent() const {
    unsigned char p[6];
    sys_->staControl.parentBssid(p);
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", p[0], p[1], p[2], p[3], p[4],
                  p[5]);
    return text;
  }

  std::unique_ptr<CameraLoop> loop_;
  bool inPass_ = false;
  int passesAlongside_ = 0;
};

// The link to the recorder drops when the station is taken down; a pass
// that acted on that would scan and rejoin the recorder (heard far better
// than the router). Passes run at every wait of the join and change nothing.
TEST_F(RouterJoinTest, LoopLeavesTheStationAloneThenFollowsTheRouter) {
  InTheKit();
  Air(-30, true);
  Global::GetInstance().reselectLimit = 0;  // any better node would be taken at once
  // Linked to the kit at the first check, then associating with the router.
  fake::chip().staLinkScript = {0, -3, -3, -3};
  LoopRunsAlongside();
  StaConfig sta = Sta("HomeNet", "homepass1");

  EXPECT_EQ(UpdateStaConfig(&sta), CORVEL_OK);

  fake::chip().onSleep = nullptr;
  EXPECT_GT(passesAlongside_, 5);
  EXPECT_TRUE(fake::chip().scanRequests.empty());
  EXPECT_EQ(fake::CountPrefix("Wifi_Connect"), 0);
  EXPECT_EQ(fake::chip().wpaSsid, "HomeNet");
  EXPECT_EQ(Parent(), "02:DD:00:00:00:04");
  EXPECT_EQ(sys_->staLinked, 1);
  EXPECT_EQ(Global::GetInstance().linkStatus & 0x0010u, 0x0010u);
  // Repeating on the router's channel at level 1, with a quality.
  EXPECT_TRUE(fake::chip().apUp);
  EXPECT_EQ(fake::chip().hostapd.channel, 11);
  EXPECT_EQ(Global::GetInstance().repeaterApConfig.channel, 11);
  const auto advertised = Advertised();
  EXPECT_EQ(advertised.first, 1);
  EXPECT_GT(advertised.second, 0);

  // Later passes (two upkeeps with re-scans) keep the router, though the
  // recorder sounds better; the parent check keeps level 1.
  fake::chip().calls.clear();
  const int32_t start = loop_->n;
  while (loop_->n < start + 30) ASSERT_TRUE(loop_->Pass());
  EXPECT_GE(fake::chip().scanRequests.size(), 4u);
  EXPECT_EQ(Parent(), "02:DD:00:00:00:04");
  EXPECT_EQ(fake::CountPrefix("Wifi_Connect"), 0);
  EXPECT_EQ(fake::Count("StaMode_Stop"), 0);
  EXPECT_EQ(Advertised().first, 1);

  // The router goes away and the link with it: the camera rejoins the kit.
  Air(-30, false);
  fake::chip().staLinkScript = {-3};
  while (loop_->n < start + 32) ASSERT_TRUE(loop_->Pass());
  EXPECT_EQ(Parent(), "02:AA:00:00:00:01");
  EXPECT_EQ(sys_->staLinked, 1);
  EXPECT_EQ(Advertised().first, 2);
}

// A router still heard but not answering the parent check any more counts
// level errors like any parent, and the camera moves on once past the limit.
TEST_F(RouterJoinTest, RouterNoLongerHeardIsLeftLikeAnyParent) {
  InTheKit();
  Air(-30, true);
  StaConfig sta = Sta("HomeNet", "homepass1");
  ASSERT_EQ(UpdateStaConfig(&sta), CORVEL_OK);
  Global::GetInstance().reselectLimit = 1;
  Air(-30, false);  // the association itself still answers
  ASSERT_TRUE(loop_->Upkeep());
  EXPECT_EQ(loop_->delay_times, 1);
  EXPECT_EQ(Parent(), "02:DD:00:00:00:04");
  ASSERT_TRUE(loop_->Upkeep());
  EXPECT_EQ(Parent(), "02:AA:00:00:00:01");
}

// A refused key ends the wait at once with its own result; the router entry
// stays, but the router is no parent to come back to with that key.
TEST_F(RouterJoinTest, RefusedKeyIsReported) {
  InTheKit();
  fake::chip().staLinkScript = {0};  // linked to the kit, then never again
  fake::chip().staLink = -3;
  fake::chip().staKeyRefused = 1;
  StaConfig sta = Sta("HomeNet", "wrongpass");
  const long long t0 = fake::chip().nowMs;

  EXPECT_EQ(UpdateStaConfig(&sta), CORVEL_E_KEY_REFUSED);

  EXPECT_EQ(fake::chip().nowMs - t0, 2000 + 1000);  // no association wait
  EXPECT_FALSE(sys_->staControl.HasParent());
  EXPECT_EQ(sys_->staLinked, 0);
  EXPECT_EQ(Global::GetInstance().linkStatus & 0x0010u, 0u);
  EXPECT_EQ(fake::Count(EventCall(CORVEL_EVENT_STA_CONNECTED)), 0);
  EXPECT_EQ(sys_->staControl.KindOf(kRouter.data()), DeviceKind::Router);
  EXPECT_FALSE(sys_->StationReconfiguring());
}

// The join waits for a loop pass that has the station; one that keeps it
// for over a minute makes the join give up before touching anything.
TEST_F(RouterJoinTest, JoinWaitsForTheLoopsPass) {
  struct Case {
    const char* name;
    long long releaseAfterMs;  // < 0: never
    int result;
  };
  const Case cases[] = {{"released after 5 s", 5000, CORVEL_OK},
                        {"never released", -1, CORVEL_E_BUSY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys_->config.CleanMacAry();
    fake::chip().calls.clear();
    fake::chip().staLink = 0;
    ASSERT_TRUE(sys_->ClaimStation(LinkSys::StationUser::Loop));
    const long long t0 = fake::chip().nowMs;
    fake::chip().onSleep = [&](long long now) {
      if (c.releaseAfterMs >= 0 && now - t0 >= c.releaseAfterMs && !sys_->StationReconfiguring() &&
          fake::Count("released") == 0) {
        fake::Record("released");
        sys_->ReleaseStation(LinkSys::StationUser::Loop);
      }
    };
    StaConfig sta = Sta("HomeNet", "homepass1");

    EXPECT_EQ(UpdateStaConfig(&sta), c.result);

    fake::chip().onSleep = nullptr;
    if (c.result == CORVEL_OK) {
      EXPECT_EQ(fake::IndexOf("released"), 0);  // nothing before the pass let go
      EXPECT_FALSE(sys_->StationReconfiguring());
    } else {
      EXPECT_TRUE(fake::Calls().empty());
      EXPECT_EQ(sys_->config.Count(), 0u);
      EXPECT_GE(fake::chip().nowMs - t0, 60000);
      sys_->ReleaseStation(LinkSys::StationUser::Loop);
    }
    EXPECT_TRUE(sys_->ClaimStation(LinkSys::StationUser::Loop));  // free again
    sys_->ReleaseStation(LinkSys::StationUser::Loop);
  }
}

}  // namespace
}  // namespace logic_test
