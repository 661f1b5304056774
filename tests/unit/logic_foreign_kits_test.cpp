// Neighbouring kits and forged beacons: the searches of a camera that only
// hears nodes whose pairing key does not match back off, and a node whose
// key check failed is left out of the rating for a while, so that the
// camera joins its own kit at the next search.
#include <vector>

#include "station/camera_loop.h"
#include "station/ignore_list.h"
#include "station/wifi_sta_control.h"
#include "tests/unit/logic_fixture.h"

namespace logic_test {
namespace {

constexpr unsigned char kOtherKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A node of another kit (or a forger): a well-formed payload under a key
// that is not ours, advertising the best level and quality there is.
_Wifi_Recv_Info Foreign(const fake::Mac& bssid, int signal) {
  const auto pri = BuildPriData(1, 0, 1.0, Ap("TheirNet", 11, "theirpass1"), kOtherKey);
  return fake::ScanEntry(bssid, "TheirNet", 11, signal, pri.data(), pri.size());
}

fake::Mac Numbered(int i) { return {0x06, 0xEE, 0x00, 0x00, static_cast<unsigned char>(i >> 8),
                                    static_cast<unsigned char>(i)}; }

class ForeignKitTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    sys_ = MakeSys();
    sys_->staControl.qualityLogGain = 0.5;
    sys_->staControl.qualityRssiGain = 0.25;
    sys_->staControl.qualityOffset = 0.0;
    loop_ = std::make_unique<CameraLoop>(*sys_);
    ASSERT_TRUE(loop_->Start());
    fake::chip().calls.clear();
  }
  // Runs passes up to `last` and returns the passes in which the camera
  // searched (each search is two scans).
  std::vector<int> SearchesUpTo(int last, size_t most = 100) {
    std::vector<int> passes;
    while (loop_->n < last && passes.size() < most) {
      const size_t before = fake::chip().scanRequests.size();
      EXPECT_TRUE(loop_->Pass());
      if (fake::chip().scanRequests.size() != before) passes.push_back(loop_->n);
    }
    return passes;
  }
  int KeyErrors() const {
    const std::string log = LogText();
    int errors = 0;
    for (size_t at = log.find("Connect failed,ERROR KEY!"); at != std::string::npos;
         at = log.find("Connect failed,ERROR KEY!", at + 1))
      ++errors;
    return errors;
  }
  std::unique_ptr<LinkSys> sys_;
  std::unique_ptr<CameraLoop> loop_;
};

// The next search comes checkPeriod passes after the last one, checkPeriod
// growing by 5 per search that found only foreign nodes: whether their key
// was tried again (a new node each time) or they were left out (the same
// node, on the ignore list).
TEST_F(ForeignKitTest, SearchesBackOffWhenOnlyForeignNodesAreHeard) {
  struct Case {
    const char* what;
    bool newNodeEachSearch;
    int keyErrors;
  };
  for (const Case& c : {Case{"one foreign kit", false, 1}, Case{"a new foreign node each search", true, 6}}) {
    SetUp();
    const int before = KeyErrors();
    int searches = 0;
    fake::chip().scanResponder = [&](const ScanRequest& req) {
      if (req.channel == 0) ++searches;
      return std::vector<_Wifi_Recv_Info>{Foreign(Numbered(c.newNodeEachSearch ? searches : 0), -40)};
    };
    EXPECT_EQ(SearchesUpTo(105), (std::vector<int>{5, 15, 30, 50, 75, 105})) << c.what;
    EXPECT_EQ(Global::GetInstance().checkPeriod, 35) << c.what;
    EXPECT_EQ(fake::chip().staLink, -2) << c.what;  // never joined
    EXPECT_EQ(fake::CountPrefix("Wifi_Connect"), 0) << c.what;
    EXPECT_EQ(KeyErrors() - before, c.keyErrors) << c.what;
    TearDown();
  }
}

TEST_F(ForeignKitTest, BackOffStaysWithin185Passes) {
  Global::GetInstance().checkPeriod = 175;
  fake::chip().scanDefault = {Foreign(Numbered(1), -40)};
  EXPECT_EQ(SearchesUpTo(1200), (std::vector<int>{175, 355, 540, 725, 910, 1095}));
  EXPECT_EQ(Global::GetInstance().checkPeriod, 185);
}

// A forged beacon (level 1, quality 100, strong, wrong key) next to the
// genuine recorder: the first search tries the forger and fails its key,
// the next one joins the recorder.
TEST_F(ForeignKitTest, ForgedBeaconIsLeftOutAndTheNextSearchJoinsTheRecorder) {
  fake::chip().staLink = 0;
  fake::chip().scanDefault = {Foreign(kCamC, -35), Node(kRecorder, -70, 1, 1.0)};
  EXPECT_EQ(SearchesUpTo(15), (std::vector<int>{5, 15}));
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
TEST_F(ForeignKitTest, IgnoreListTimesOutAndIsBounded) {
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

TEST_F(ForeignKitTest, ExportedReportNamesTheNodesOnly) {
  EXPECT_EQ(CorvelGetIgnoredNodes(nullptr), CORVEL_E_NOT_INITIALISED);
  LinkSys::SetInstanceForTest(sys_.get());
  EXPECT_EQ(CorvelGetIgnoredNodes(nullptr), CORVEL_E_INVALID_ARG);
  fake::chip().scanDefault = {Foreign(kCamC, -35)};
  SearchesUpTo(5);
  CorvelIgnoredNodes report;
  ASSERT_EQ(CorvelGetIgnoredNodes(&report), 1);
  EXPECT_EQ(std::memcmp(report.node[0].bssid, kCamC.data(), 6), 0);
  EXPECT_EQ(report.node[0].secondsLeft, 299);  // the pass slept one second after the search
  EXPECT_TRUE(Logged("left out of the rating for 300 s"));
}

}  // namespace
}  // namespace logic_test
