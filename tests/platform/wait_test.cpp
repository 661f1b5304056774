// The layer's waits (a daemon start waiting for its control socket, a stop's
// pause and retry, a scan's pause, the beacon update) happen with `mutex`
// free, so a query of the layer never stalls behind a daemon start or scan.
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "corvel.h"
#include "platform/fault.h"
#include "tests/platform/fake_driver.h"
#include "tests/platform/support.h"

using corvel::platform::ArmFaultForTest;
using corvel::platform::FaultPoint;
using ptest::Captured;
using ptest::WriteFile;

namespace {

class WaitTest : public ptest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    fake_driver_reset();
    mkdir(Path("ctrl").c_str(), 0755);
    WriteFile(ConfDir() + "/wpa_supplicant.conf", "ctrl_interface=" + Path("ctrl") + "\n");
    WriteFile(ConfDir() + "/hostapd.conf", "interface=p2p0\nchannel=6\n");
    CannedWpaCli("scan_result", "bssid / frequency / signal level / flags / ssid\n");
  }
  void TearDown() override {
    ArmFaultForTest(FaultPoint::kProcessStart, false);
    PlatformTest::TearDown();
  }
};

TEST_F(WaitTest, NoWaitHoldsThePlatformLock) {
  REQUIRE_SANDBOX();
  ptest::Veth wlan0("wlan0", "pw0");
  // hostapd's monitor interface: the access point counts as up, and a start
  // waits for it to go.
  ptest::Veth monitor("mon.p2p0", "pm0");
  const struct {
    const char* operation;
    std::function<void()> run;
  } rows[] = {
      {"Velmo_StaMode_Start (no daemon answers)", [] { Velmo_StaMode_Start(); }},
      {"Velmo_StaMode_Stop", [] { Velmo_StaMode_Stop(); }},
      {"Velmo_GetRouter_Info (never found)",
       [] {
         char bssid[18] = {};
         int channel = 0, rssi = 0;
         Velmo_GetRouter_Info("Nowhere", bssid, &channel, &rssi);
       }},
      {"Velmo_Get_WifiChannel",
       [] {
         ScanRequest req = {};
         _Wifi_Recv_Info out[14];
         Velmo_Get_WifiChannel(req, out);
       }},
      {"Velmo_Insert_UserData", [] { Velmo_Insert_UserData("p2p0", "data"); }},
      {"Velmo_ApMode_Start (old hostapd still there)", [] { Velmo_ApMode_Start(); }},
      {"Velmo_ApMode_Stop (kill cannot start, retried)",
       [] {
         ArmFaultForTest(FaultPoint::kProcessStart, true);
         Velmo_ApMode_Stop();
         ArmFaultForTest(FaultPoint::kProcessStart, false);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.operation);
    const size_t sleeps = ptest::Sleeps().size();
    const int underLock = ptest::SleepsUnderPlatformLock();
    Captured quiet;
    r.run();
    quiet.Stop();
    EXPECT_GT(ptest::Sleeps().size(), sleeps) << "the row reaches no wait";
    EXPECT_EQ(ptest::SleepsUnderPlatformLock(), underLock) << "waited holding mutex";
  }
}

}  // namespace
