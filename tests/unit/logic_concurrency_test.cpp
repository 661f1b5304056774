// The loops, the listeners' handling and the API running at the same time,
// as in service: under ThreadSanitizer this shows the shared state is
// guarded (parent record, advertised values, device map, paired table,
// access-point records, flags).
#include <atomic>
#include <thread>

#include "core/records.h"
#include "tests/unit/logic_fixture.h"

namespace logic_test {
namespace {

class ConcurrencyTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    sys_ = MakeSys();
    sys_->bcastSock = 7;
    sys_->bcastSock2 = 8;
    sys_->sendDatagram = [](int, const void*, size_t len, uint16_t) {
      return static_cast<long>(len);
    };
    LinkSys::SetInstanceForTest(sys_.get());
  }
  void TearDown() override {
    LinkSys::ResetInstanceForTest();
    LogicTest::TearDown();
  }
  // Announcements and repeater-offline messages as the listener threads
  // would hand them over, until `done`.
  void Listen(const std::atomic<bool>& done) {
    unsigned char wire[18];
    NodeAnnounce a{};
    std::memcpy(a.tag, "velmo", 5);
    unsigned char offline[LinkSys::kDatagramSize] = {};
    std::memcpy(offline, "RepeaterOFFLINE", 15);
    const unsigned char own[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (int i = 0; !done; ++i) {
      a.mac[0] = 0x02;
      a.mac[5] = static_cast<unsigned char>(i % 20);
      a.mode = static_cast<uint8_t>(i % 2);
      EncodeNodeAnnounce(a, wire);
      sys_->HandleAnnouncement(wire, sizeof wire, own, "10.0.0.3");
      if (i % 50 == 0) sys_->HandleRepeaterOffline(offline, LinkSys::kDatagramSize, "10.0.0.4");
      std::this_thread::yield();
    }
  }
  std::unique_ptr<LinkSys> sys_;
};

TEST_F(ConcurrencyTest, CameraLoopListenersAndApiTogether) {
  fake::chip().staLink = 0;
  fake::chip().hostapd = Ap("Repeat5G", 38, "fivegpass");
  fake::chip().scanDefault = {Node(kCamB, -100, 1, 1.0)};
  sys_->staControl.qualityLogGain = 0.5;
  sys_->staControl.qualityRssiGain = 0.25;

  std::atomic<bool> done{false};
  std::thread loop([] { EXPECT_EQ(CorvelIPCLoop(), CORVEL_OK); });
  while (!sys_->running) std::this_thread::yield();
  std::thread listener([&] { Listen(done); });
  unsigned char macs[84];
  StaLinkInfo info;
  for (int i = 0; i < 300; ++i) {
    WifiGetStaLinkInfo(&info);
    GetWifiLevel();
    GetLinkStatus();
    WifiGetMacArray(macs);
    StoreApConfig(KitAp());
    if (i % 100 == 0) {
      WifiStopNetPairing();
      WifiNetPairing();
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(CorvelCancel(), CORVEL_OK);
  loop.join();
  done = true;
  listener.join();
  EXPECT_EQ(sys_->stopped, 1);
  EXPECT_GT(sys_->config.Count(), 0u);
  EXPECT_EQ(sys_->staLinked, 1);
}

TEST_F(ConcurrencyTest, RecorderLoopListenersAndApiTogether) {
  std::atomic<bool> done{false};
  std::thread loop([] { EXPECT_EQ(CorvelNVRLoop(), CORVEL_OK); });
  while (!sys_->running) std::this_thread::yield();
  std::thread listener([&] { Listen(done); });
  unsigned char macs[84];
  for (int i = 0; i < 300; ++i) {
    WifiGetMacArray(macs);
    GetWifiLevel();
    if (i == 150) WifiDelMacArray(1);
    std::this_thread::yield();
  }
  EXPECT_EQ(CorvelCancel(), CORVEL_OK);
  loop.join();
  done = true;
  listener.join();
  EXPECT_FALSE(fake::chip().apUp);  // the loop stopped its access point
}

}  // namespace
}  // namespace logic_test
