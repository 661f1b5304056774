// Parent rating (CalcRela, Scanning, ScanningFather) and joining (Connect,
// passphrase check, checkPeriod growth, DisConnect).
#include <cmath>

#include "core/cfg.h"
#include "pairing/payload_cipher.h"
#include "station/wifi_sta_control.h"
#include "tests/unit/logic_fixture.h"

namespace logic_test {
namespace {

// Holds the three gains that Use copies into qualityLogGain, qualityRssiGain and qualityOffset.
struct Quality {
  double k1, k2, k3;
};
constexpr Quality kExample{0.5, 0.25, 0.0};      // log10(10) = 1 at -60 dBm
constexpr Quality kDefaults{-40.0, -80.0, 0.7};  // the constructor's values

class RatingTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    // Cfg gets two stub callbacks, one returning its length argument and one returning 0; neither
    // does anything else.
    cfg_ = std::make_unique<Cfg>([](char*, unsigned n) { return static_cast<int>(n); },
                                 [](char*, unsigned) { return 0; });
    sta_ = std::make_unique<WifiStaControl>(cfg_.get());
    Use(kExample);
  }
  void Use(const Quality& q) {
    sta_->qualityLogGain = q.k1;
    sta_->qualityRssiGain = q.k2;
    sta_->qualityOffset = q.k3;
  }
  // Installs reply as the fake scan result and returns the entry that Scanning chooses on that
  // channel.
  _Wifi_Recv_Info Scan(const std::vector<_Wifi_Recv_Info>& reply, int channel = 0) {
    fake::chip().scanDefault = reply;
    return sta_->Scanning(channel);
  }
  std::unique_ptr<Cfg> cfg_;
  std::unique_ptr<WifiStaControl> sta_;
};

TEST_F(RatingTest, CalcRelaTable) {
  struct Row {
    Quality q;
    int rssi;
    double rela;
    double expected;  // NAN: not a number
  } rows[] = {
      {kExample, -60, 80, 0.4},   // v = 0.5
      {kExample, -60, 30, 0.25},  // 2..49 counts as 50
      {kExample, -60, 1, 0.005},  // 1 is not raised
      {kExample, -60, 0, 0.0},
      {kExample, -96, 80, 0.008},        // v = 0 -> 0.01 for a non-zero signal
      {{0.5, 0.25, -1.0}, 0, 80, 0.0},   // v <= 0 with signal 0 -> 0
      {{5.0, 0.25, 0.0}, -60, 80, 0.8},  // v > 1 -> 1
      {kDefaults, -60, 80, NAN},         // logarithm of a negative value
      {kDefaults, -100, 80, 0.8},        // -inf, clamped to 1
  };
  for (const Row& r : rows) {
    Use(r.q);
    const double got = sta_->CalcRela(r.rssi, r.rela);
    // NaN never equals itself, so NaN rows are checked with isnan instead of EXPECT_NEAR.
    if (std::isnan(r.expected))
      EXPECT_TRUE(std::isnan(got)) << r.rssi << "/" << r.rela;
    else
      EXPECT_NEAR(got, r.expected, 1e-9) << r.rssi << "/" << r.rela;
  }
}

// One candidate heard alone: its score and the relation byte it is
// returned with.
struct CandidateRow {
  const char* name;
  // The candidate's advertised level, its relation and its signal in dBm, placed into one scan
  // entry by LevelEntry.
  int level, rela, signal;
  int kind;  // -1: not in the table
  bool isParent, connectRepeater;
  double score;  // 0: nothing chosen
  int relaByte;  // rela byte of the returned entry
};

class CandidateScoreTest : public RatingTest, public ::testing::WithParamInterface<CandidateRow> {};

TEST_P(CandidateScoreTest, ScoreOfOneCandidate) {
  const CandidateRow& r = GetParam();
  // A non-negative kind adds kCamB to the config table with that kind before the scan.
  if (r.kind >= 0) cfg_->Update_Cfg(Entry(kCamB, r.kind));
  if (r.isParent) SetParentTo(*sta_, kCamB, "B");
  Global::GetInstance().isConnectRepeater = r.connectRepeater;
  const _Wifi_Recv_Info best = Scan({fake::LevelEntry(kCamB, r.signal, r.level, r.rela)});
  // When nothing is chosen, the returned entry has rssi 0; that is the only thing checked in this
  // case.
  if (r.score == 0) {
    EXPECT_EQ(best.rssi, 0);
    return;
  }
  EXPECT_EQ(0, std::memcmp(best.bssid, kCamB.data(), 6));
  EXPECT_NEAR(EntryScore(best), r.score, 1e-9);
  // The relation byte of the returned entry can differ from the advertised one: a router
  // advertising 0 is returned with 100.
  EXPECT_EQ(static_cast<unsigned char>(best.userData[1]), r.relaByte);
}

// In these rows levels 0 and 1 rate 0.4 and level 3 rates 0.2 (0.32 as current parent). Relation
// 200 caps at 0.99, or 1.0 with the bonus. Level 4 is never chosen. With isConnectRepeater set,
// kind 0 is refused while kinds 1 and 2 are taken.
INSTANTIATE_TEST_SUITE_P(
    Rows, CandidateScoreTest,
    ::testing::Values(CandidateRow{"worked example", 1, 80, -60, -1, false, false, 0.4, 80},
                      CandidateRow{"level 0 costs nothing", 0, 80, -60, -1, false, false, 0.4, 80},
                      CandidateRow{"level 3 penalty", 3, 80, -60, -1, false, false, 0.2, 80},
                      CandidateRow{"current parent bonus", 3, 80, -60, -1, true, false, 0.32, 80},
                      CandidateRow{"capped below 1", 1, 200, -60, -1, false, false, 0.99, 200},
                      CandidateRow{"bonus capped at 1", 1, 200, -60, -1, true, false, 1.0, 200},
                      CandidateRow{"maxLevel takes no children", 4, 80, -60, -1, true, false, 0, 0},
                      CandidateRow{"relation 0", 1, 0, -60, -1, false, false, 0, 0},
                      CandidateRow{"signal 0", 1, 80, 0, -1, false, false, 0, 0},
                      CandidateRow{"penalty below zero", 3, 30, -96, -1, false, false, 0, 0},
                      CandidateRow{"router rated from 100", 1, 0, -60, 2, false, false, 0.5, 100},
                      CandidateRow{"router needs a signal", 1, 0, 0, 2, false, false, 0, 0},
                      CandidateRow{"repeater refuses kind 0", 1, 80, -60, 0, false, true, 0, 0},
                      CandidateRow{"repeater takes a root", 1, 80, -60, 1, false, true, 0.4, 80},
                      CandidateRow{"repeater takes the router", 1, 80, -60, 2, false, true, 0.5,
                                   100}),
    [](const ::testing::TestParamInfo<CandidateRow>& info) { return TestName(info.param.name); });

TEST_F(RatingTest, BestOfSeveralTiesAndNaN) {
  // Equal scores: the earlier entry wins; a better later one replaces it.
  _Wifi_Recv_Info best =
      Scan({fake::LevelEntry(kCamB, -60, 1, 80), fake::LevelEntry(kCamC, -60, 1, 80),
            fake::LevelEntry(kRecorder, -60, 2, 80)});
  EXPECT_EQ(0, std::memcmp(best.bssid, kCamB.data(), 6));
  // Here kCamC at level 1 outrates the earlier kCamB at level 2 and replaces it.
  best = Scan({fake::LevelEntry(kCamB, -60, 2, 80), fake::LevelEntry(kCamC, -60, 1, 80)});
  EXPECT_EQ(0, std::memcmp(best.bssid, kCamC.data(), 6));

  // With the constructor's parameters every signal above -100 dBm rates NaN.
  Use(kDefaults);
  // Both candidates rate NaN, so neither is chosen and the result is the all-zero entry.
  best = Scan({fake::LevelEntry(kCamB, -60, 1, 80), fake::LevelEntry(kCamC, -40, 1, 100)});
  const _Wifi_Recv_Info zero{};
  EXPECT_EQ(0, std::memcmp(&best, &zero, sizeof zero));
}

TEST_F(RatingTest, NothingRatedGivesAllZeroEntry) {
  const _Wifi_Recv_Info best =
      Scan({fake::LevelEntry(kCamB, -60, 1, 0), fake::LevelEntry(kCamC, 0, 1, 80)});
  const _Wifi_Recv_Info zero{};
  EXPECT_EQ(0, std::memcmp(&best, &zero, sizeof zero));
}

TEST_F(RatingTest, ScanRequestCarriesChannelAndPairedMacs) {
  // The request carries mode 1, the given channel, and the paired MAC from the table as its first
  // address.
  cfg_->Update_Cfg(Entry(kCamB, 0));
  Scan({}, 38);
  ASSERT_EQ(fake::chip().scanRequests.size(), 1u);
  const ScanRequest& req = fake::chip().scanRequests[0];
  EXPECT_EQ(req.mode, 1);
  EXPECT_EQ(req.channel, 38);
  EXPECT_EQ(0, std::memcmp(req.macs[0], kCamB.data(), 6));
}

TEST_F(RatingTest, ScanningFatherChannelAndRouterRelation) {
  // With no parent set, ScanningFather issues no scan and returns rssi 0.
  const _Wifi_Recv_Info none = sta_->ScanningFather();
  EXPECT_EQ(none.rssi, 0);
  EXPECT_TRUE(fake::chip().scanRequests.empty());

  cfg_->Update_Cfg(Entry(kRouter, 2, "Router", "routerpass"));
  SetParentTo(*sta_, kRouter, "Router");
  // Each pair maps the configured repeater channel to the channel in the scan request: 0 scans 9,
  // 15 scans 2 and 6 scans 6. A heard router parent always comes back with relation 90.
  for (auto [configured, scanned] : {std::pair{0, 9}, {15, 2}, {6, 6}}) {
    Global::GetInstance().repeaterApConfig.channel = configured;
    fake::chip().scanDefault = {fake::LevelEntry(kRouter, -50, 0, 0)};
    const _Wifi_Recv_Info f = sta_->ScanningFather();
    EXPECT_EQ(fake::chip().scanRequests.back().channel, scanned);
    EXPECT_EQ(0, std::memcmp(fake::chip().scanRequests.back().macs[0], kRouter.data(), 6));
    EXPECT_EQ(static_cast<unsigned char>(f.userData[1]), 90);
  }
  // A router no longer heard reads as a lost parent (relation 0).
  fake::chip().scanDefault = {};
  const _Wifi_Recv_Info lost = sta_->ScanningFather();
  EXPECT_EQ(lost.rssi, 0);
  EXPECT_EQ(static_cast<unsigned char>(lost.userData[1]), 0);
}

// PassphrasePlausible checks all 32 bytes. The first 8 must be printable, a NUL may end the
// string, and any control byte or 0x7F anywhere, even after the NUL, fails.
TEST(PassphraseCheck, Table) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, unsigned char>> bytes;  // position, value; others NUL
    bool ok;
  } rows[] = {
      {"8 printable then NULs",
       {{0, 'a'}, {1, 'b'}, {2, 'c'}, {3, 'd'}, {4, 'e'}, {5, 'f'}, {6, 'g'}, {7, 'h'}},
       true},
      {"7 printable",
       {{0, 'a'}, {1, 'b'}, {2, 'c'}, {3, 'd'}, {4, 'e'}, {5, 'f'}, {6, 'g'}},
       false},
      {"0x7F inside",
       {{0, 'a'}, {1, 'b'}, {2, 'c'}, {3, 0x7F}, {4, 'e'}, {5, 'f'}, {6, 'g'}, {7, 'h'}},
       false},
      {"0x1F after the NUL",
       {{0, 'a'}, {1, 'b'}, {2, 'c'}, {3, 'd'}, {4, 'e'}, {5, 'f'}, {6, 'g'}, {7, 'h'}, {20, 0x1F}},
       false},
      {"0x7F in the last byte",
       {{0, 'a'}, {1, 'b'}, {2, 'c'}, {3, 'd'}, {4, 'e'}, {5, 'f'}, {6, 'g'}, {7, 'h'}, {31, 0x7F}},
       false},
      {"printable after a NUL at 8",
       {{0, 'a'}, {1, 'b'}, {2, 'c'}, {3, 'd'}, {4, 'e'}, {5, 'f'}, {6, 'g'}, {7, 'h'}, {9, 'x'}},
       true},
      {"all 32 printable", {}, true},
  };
  for (const Row& r : rows) {
    unsigned char pw[32] = {};
    // An empty byte list means the all-printable row, filled with '~'.
    if (r.bytes.empty()) std::memset(pw, '~', sizeof pw);
    for (auto [pos, value] : r.bytes) pw[pos] = value;
    EXPECT_EQ(PassphrasePlausible(pw), r.ok) << r.name;
  }
}

class ConnectTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    sys_ = MakeSys();
    sys_->staControl.qualityLogGain = kExample.k1;
    sys_->staControl.qualityRssiGain = kExample.k2;
    sys_->staControl.qualityOffset = kExample.k3;
  }
  int Connect(_Wifi_Recv_Info target) { return sys_->staControl.Connect(target); }
  std::unique_ptr<LinkSys> sys_;
};

TEST_F(ConnectTest, JoinsDecryptedNetworkAndMovesOwnApToItsChannel) {
  fake::chip().staLink = 0;
  fake::chip().hostapd = Ap("OwnNet", 1, "ownpass12");
  // The hidden network's name is zeroed and recovered from the decoded payload. Connect writes it
  // back into the caller's entry, joins with the payload passphrase, and moves its own access
  // point to channel 11 while keeping the OwnNet name.
  _Wifi_Recv_Info target = Node(kRecorder, -50, 1, 1.0, KitAp(), 11);
  std::memset(target.ssid, 0, sizeof target.ssid);  // hidden network
  DecodeUserData(target);
  ASSERT_EQ(sys_->staControl.Connect(target), 0);
  EXPECT_STREQ(target.ssid, "KitNet");  // the caller's entry carries the name
  EXPECT_EQ(fake::chip().wpaSsid, "KitNet");
  EXPECT_TRUE(fake::chip().wpaPsk == "kitpass123");
  EXPECT_TRUE(fake::chip().wpaSecured);
  EXPECT_EQ(fake::chip().hostapd.channel, 11);
  EXPECT_STREQ(fake::chip().hostapd.ssid, "OwnNet");
  EXPECT_EQ(Global::GetInstance().repeaterApConfig.channel, 11);
  unsigned char parent[6];
  sys_->staControl.parentBssid(parent);
  EXPECT_EQ(0, std::memcmp(parent, kRecorder.data(), 6));
  // Level 1 < maxLevel - 1: the own access point is restarted.
  const int stop = fake::IndexOf("ApMode_Stop", fake::IndexOf("StaMode_Start"));
  EXPECT_GE(stop, 0);
  EXPECT_GT(fake::IndexOf("ApMode_Start", stop), stop);
  EXPECT_FALSE(Logged("kitpass123"));
}

TEST_F(ConnectTest, AccessPointAfterJoinByParentLevel) {
  // The parent is on channel 6. Our access point restarts only when the join
  // changes it (or it is not running), so its stations stay with it.
  struct Row {
    int parentLevel;
    bool connectRepeater;
    int ownChannel;
    bool apRunning;
    const char* line;
    bool restarted;
    bool apUp;
  } rows[] = {
      {2, false, 6, true, "AP kept: same channel, name and passphrase", false, true},
      {2, false, 11, true, "Reboot AP<start>: channel changed", true, true},
      {2, false, 6, false, "Reboot AP<start>: not running", true, true},
      {3, false, 6, true, "max level & Down AP", false, true},  // left running; upkeep keeps it
      {1, true, 6, true, "max level & Down AP IsConnectRepeater", false, false}};
  // The parent is always on channel 6. The access point restarts only when its channel differs or
  // it is down; at parent level 3, or with isConnectRepeater set, it is left alone or taken down.
  for (const Row& r : rows) {
    fake::chip().calls.clear();
    fake::chip().staLink = 0;
    fake::chip().apUp = r.apRunning;
    fake::chip().hostapd = Ap("OwnNet", r.ownChannel, "ownpass12");
    Global::GetInstance().repeaterApConfig.channel = r.ownChannel;
    Global::GetInstance().isConnectRepeater = r.connectRepeater;
    _Wifi_Recv_Info target = Node(kCamB, -50, r.parentLevel, 0.8);
    DecodeUserData(target);
    EXPECT_EQ(Connect(target), 0);
    EXPECT_TRUE(Logged(r.line)) << r.line;
    EXPECT_EQ(fake::Count("ApMode_Start") > 0, r.restarted) << r.line;
    EXPECT_EQ(fake::chip().apUp, r.apUp) << r.line;
    EXPECT_EQ(fake::chip().hostapd.channel, 6) << r.line;
    // Clears the parent so each row starts from no parent.
    sys_->staControl.ClearParentBssid();
  }
}

TEST_F(ConnectTest, RouterJoinedWithTableCredentials) {
  fake::chip().staLink = 0;
  // For a router, the credentials come from the table entry; the join uses StaMode_Connect, not
  // Wifi_Connect, and the access point follows the router's channel 3.
  sys_->config.Update_Cfg(Entry(kRouter, 2, "HomeRouter", "routerpass"));
  _Wifi_Recv_Info target = fake::ScanEntry(kRouter, "HomeRouter", 3, -55);
  ASSERT_EQ(Connect(target), 0);
  EXPECT_EQ(fake::Count("StaMode_Connect HomeRouter"), 1);
  EXPECT_EQ(fake::CountPrefix("Wifi_Connect"), 0);
  EXPECT_TRUE(fake::chip().wpaPsk == "routerpass");
  EXPECT_EQ(fake::chip().hostapd.channel, 3);
}

TEST_F(ConnectTest, WrongKeyRejectedAndCheckPeriodGrowsTo185) {
  unsigned char otherKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // A payload built with a different key fails the key check before anything is changed.
  const auto pri = BuildPriData(1, 0, 1.0, KitAp(), otherKey);
  _Wifi_Recv_Info target = fake::ScanEntry(kRecorder, "KitNet", 6, -50, pri.data(), pri.size());
  DecodeUserData(target);
  Global& g = Global::GetInstance();
  std::vector<int> periods;
  for (int i = 0; i < 37; ++i) {
    EXPECT_EQ(Connect(target), -1);
    periods.push_back(g.checkPeriod);
  }
  // checkPeriod starts at 10 and grows by 5 per failure: 10 + 5 × 34 = 180 at index 34, then 185,
  // where it stays.
  EXPECT_EQ(periods.front(), 10);
  EXPECT_EQ(periods[34], 180);
  EXPECT_EQ(periods[35], 185);
  EXPECT_EQ(periods[36], 185);
  EXPECT_TRUE(Logged("Connect failed,ERROR KEY!"));
  EXPECT_EQ(fake::CountPrefix("Wifi_Connect"), 0);  // nothing changed before the check
  EXPECT_EQ(fake::CountPrefix("Set_ApSsid"), 0);
}

TEST_F(ConnectTest, LinkNotUpReturnsLastStatusAfter15Seconds) {
  fake::chip().staLink = -3;
  _Wifi_Recv_Info target = Node(kRecorder, -50, 1, 1.0);
  DecodeUserData(target);
  const long long before = fake::chip().nowMs;
  // The link is checked once at the start and after each of 15 one-second waits (16 checks);
  // Connect returns the last status, -3, while the parent stays set.
  EXPECT_EQ(Connect(target), -3);
  EXPECT_EQ(fake::Count("Check_StaLinkStatus"), 16);  // at the start and after each of 15 seconds
  EXPECT_GE(fake::chip().nowMs - before, 15000);
  EXPECT_TRUE(sys_->staControl.HasParent());  // the join itself succeeded
}

TEST_F(ConnectTest, DisConnectClearsStationBitOnly) {
  Global::GetInstance().linkStatus = 0x0011;
  SetParentTo(sys_->staControl, kRecorder, "KitNet");
  fake::chip().apUp = true;
  sys_->staControl.DisConnect();
  // DisConnect clears only bit 0x0010, leaving 0x0001. It forgets the parent address but keeps its
  // SSID, takes the access point down and disconnects once.
  EXPECT_EQ(Global::GetInstance().linkStatus.load(), 0x0001u);
  EXPECT_FALSE(sys_->staControl.HasParent());
  char ssid[32];
  sys_->staControl.parentSsid(ssid);
  EXPECT_STREQ(ssid, "KitNet");
  EXPECT_FALSE(fake::chip().apUp);
  EXPECT_EQ(fake::chip().disconnects, 1);
}

}  // namespace
}  // namespace logic_test
