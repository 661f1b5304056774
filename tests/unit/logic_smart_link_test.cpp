// Monitor-mode smart link on the fake chip: the command sequences, the
// capture cycle on a socket pair, and the capture setup failing cleanly.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "pairing/smart_link.h"
#include "tests/unit/logic_installed_fixture.h"

namespace logic_test {
namespace {

struct Delivery {
  int calls = 0;
  int len = 0;
  std::vector<unsigned char> bytes;
};
Delivery& Delivered() {
  static Delivery d;
  return d;
}
extern "C" void CapturePacket(void* frame, int len) {
  Delivery& d = Delivered();
  ++d.calls;
  d.len = len;
  const auto* p = static_cast<const unsigned char*>(frame);
  d.bytes.assign(p, p + len);
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The calls appear in this order in the fake's log (others may sit between).
void ExpectInOrder(const std::vector<std::string>& calls) {
  int at = 0;
  for (const std::string& c : calls) {
    const int found = fake::IndexOf(c, static_cast<size_t>(at));
    ASSERT_GE(found, 0) << c;
    at = found + 1;
  }
}

class SmartLinkTest : public InstalledTest {
 protected:
  void SetUp() override {
    InstalledTest::SetUp();
    Delivered() = Delivery();
    CB_PacketProcess = CapturePacket;
  }
  void TearDown() override {
    smart_link::Active() = 0;
    CB_PacketProcess = nullptr;
    InstalledTest::TearDown();
  }
};

TEST_F(SmartLinkTest, StartTakesCameraOffItsNetworkIntoMonitorMode) {
  fake::chip().staLink = 0;
  fake::chip().bridge = {"p2p0", "wlan0", "eth0"};
  fake::chip().systemCmdResult = 256;  // exit status 1
  sys_->running = 1;

  EXPECT_EQ(WifiSmartLinkStart(), 256);

  ExpectInOrder({"Wifi_DisConnect", "Bridge_Del p2p0", "Bridge_Del wlan0", "ApMode_Stop",
                 "StaMode_Stop", "system_cmd ifconfig wlan0 down",
                 "system_cmd iwconfig wlan0 mode monitor", "system_cmd ifconfig wlan0 up",
                 "system_cmd ifconfig wlan0 0.0.0.0", "system_cmd iwconfig wlan0 channel 1"});
  EXPECT_EQ(fake::Calls().back(), "system_cmd iwconfig wlan0 channel 1");
  EXPECT_EQ(sys_->running, 0);  // supervision cancelled
  EXPECT_EQ(fake::chip().bridge, (std::set<std::string>{"eth0"}));
  EXPECT_EQ(smart_link::Active(), 1);

  fake::chip().calls.clear();
  fake::chip().systemCmdResult = 0;
  EXPECT_EQ(WifiSmartLnkCheckChannel(6), 0);
  EXPECT_EQ(fake::Calls(), std::vector<std::string>{"system_cmd iwconfig wlan0 channel 6"});
}

TEST_F(SmartLinkTest, StopRestoresNetworkThenRunsCameraLoopOnCaller) {
  smart_link::Active() = 1;
  const long long t0 = fake::chip().nowMs;
  // The camera loop runs on this thread until it is cancelled after 5 s.
  fake::chip().onSleep = [&](long long now) {
    if (now - t0 >= 5000) sys_->running = 0;
  };

  EXPECT_EQ(WifiSmartLnkStop(), CORVEL_OK);

  EXPECT_EQ(smart_link::Active(), 0);
  ExpectInOrder({"system_cmd ifconfig wlan0 down", "system_cmd iwconfig wlan0 mode manager",
                 "system_cmd ifconfig wlan0 up", "system_cmd ifconfig p2p0 up", "Bridge_Add wlan0",
                 "Bridge_Add p2p0", "StaMode_Start", "ApMode_Start"});
  EXPECT_GE(fake::chip().nowMs - t0, 5000);
  EXPECT_EQ(sys_->stopped, 1);

  // Its result is the loop's: a loop already running makes it busy.
  fake::chip().onSleep = nullptr;
  sys_->running = 1;
  EXPECT_EQ(WifiSmartLnkStop(), CORVEL_E_BUSY);
}

TEST_F(SmartLinkTest, CaptureCycle) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  unsigned char frame[60];
  for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<unsigned char>(0xA0 + i);
  ASSERT_EQ(send(pair[0], frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
  unsigned char buffer[smart_link::kFrameBufferSize];

  // Flag clear: one second idle, nothing read, no callback.
  const long long t0 = fake::chip().nowMs;
  EXPECT_EQ(smart_link::CaptureCycle(pair[1], buffer, 0), smart_link::Cycle::Idle);
  EXPECT_EQ(fake::chip().nowMs - t0, 1000);
  EXPECT_EQ(Delivered().calls, 0);

  // Flag set: the queued frame arrives as the whole cleared buffer.
  smart_link::Active() = 1;
  std::memset(buffer, 0xFF, sizeof buffer);
  EXPECT_EQ(smart_link::CaptureCycle(pair[1], buffer, 0), smart_link::Cycle::Delivered);
  ASSERT_EQ(Delivered().calls, 1);
  EXPECT_EQ(Delivered().len, 1024);
  ASSERT_EQ(Delivered().bytes.size(), 1024u);
  EXPECT_EQ(0, std::memcmp(Delivered().bytes.data(), frame, sizeof frame));
  EXPECT_EQ(std::count(Delivered().bytes.begin() + 60, Delivered().bytes.end(), 0), 964);

  // Nothing queued: the wait times out with a cleared buffer, no callback.
  std::memset(buffer, 0xFF, sizeof buffer);
  EXPECT_EQ(smart_link::CaptureCycle(pair[1], buffer, 0), smart_link::Cycle::Timeout);
  EXPECT_EQ(std::count(buffer, buffer + sizeof buffer, 0), 1024);
  EXPECT_EQ(Delivered().calls, 1);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(SmartLinkTest, CaptureSetupFailureReturnsZeroAndClosesTheSocket) {
  struct stat st;
  if (stat("/sys/class/net/wlan0", &st) == 0) GTEST_SKIP() << "this host has a wlan0";
  const int before = OpenDescriptors();
  EXPECT_EQ(Monitor_package_recv(nullptr), nullptr);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace logic_test
