// Fault points of the platform layer, one table: each armed point with an
// operation that reaches it gives the documented error, releases the
// layer's lock (the next call works), leaves no descriptor and no thread
// behind, and keeps the old configuration file whole.
#include <dirent.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "corvel.h"
#include "platform/fault.h"
#include "tests/platform/fake_driver.h"
#include "tests/platform/support.h"

using corvel::platform::ArmFaultForTest;
using corvel::platform::FaultName;
using corvel::platform::FaultPoint;
using ptest::Captured;
using ptest::FakeControlSocket;
using ptest::ReadFile;
using ptest::WriteFile;

namespace {

// Counts the entries of a directory whose names do not start with a dot, so "." and ".." are
// skipped, and gives 0 when the directory cannot be opened. On /proc/self/fd the descriptor
// opendir holds is itself counted, but it is counted the same way in the snapshot before and after
// each call, so the comparison stays fair.
size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Rewritten before every row, so the check after the armed call can compare the file byte for byte
// against this exact text.
const char* const kHostapd =
    "interface=p2p0\nchannel=1\nhw_mode=g\nwpa=2\nwpa_passphrase=oldpass1\n"
    "ignore_broadcast_ssid=0\n#ht_capab=[HT40-]\n#special=0\nssid=old\n";

class FaultTest : public ptest::PlatformTest {
 protected:
  // Resets what the fake driver has recorded. In the sandbox it creates wlan0, so the driver
  // wrappers find the interface. It writes the hostapd.conf that the access point rows rewrite,
  // and a wpa_supplicant.conf whose ctrl_interface names the ctrl directory where the status row's
  // fake control socket lives.
  void SetUp() override {
    PlatformTest::SetUp();
    fake_driver_reset();
    if (ptest::g_sandboxed) wlan0_ = std::make_unique<ptest::Veth>("wlan0", "pw0");
    WriteFile(Hostapd(), kHostapd);
    mkdir(Path("ctrl").c_str(), 0755);
    WriteFile(ConfDir() + "/wpa_supplicant.conf", "ctrl_interface=" + Path("ctrl") + "\n");
  }
  // Disarms every point from 0 up to kCount, so a row whose assertion stopped the test midway
  // leaves nothing armed for the next test.
  void TearDown() override {
    for (unsigned p = 0; p < unsigned(FaultPoint::kCount); ++p)
      ArmFaultForTest(FaultPoint(p), false);
    PlatformTest::TearDown();
  }
  std::string Hostapd() const { return ConfDir() + "/hostapd.conf"; }
  std::unique_ptr<ptest::Veth> wlan0_;
};

TEST_F(FaultTest, EveryPointGivesItsErrorAndLeavesNothingBehind) {
  REQUIRE_SANDBOX();
  // The fake supplicant lives only for the one call and is destroyed when the lambda returns, so
  // whatever it holds is gone before the descriptor and thread counts are compared.
  const auto statusWithDaemon = [this] {
    FakeControlSocket supplicant(Path("ctrl"), "wpa_state=COMPLETED\n");
    return Velmo_Check_StaLinkStatus();
  };
  const auto setAp = [] { return Velmo_Set_ApSsid("NewNet", "newpass12", 6, 0, 0, 0, 0); };
  // Turns the pointer from cmd2_system into the table's int result: non-null becomes 0 and null
  // becomes -1.
  const auto lastLine = [] { return cmd2_system("echo hi") ? 0 : -1; };
  const struct {
    FaultPoint point;
    const char* operation;
    std::function<int()> run;
    int failed;  // documented result with the fault
    int works;   // the same call once the fault is gone
  } rows[] = {
      {FaultPoint::kProcessStart, "system_cmd", [] { return system_cmd("true"); }, -1, 0},
      {FaultPoint::kProcessStart, "cmd2_system", lastLine, -1, 0},
      {FaultPoint::kPipeRead, "cmd2_system", lastLine, -1, 0},
      {FaultPoint::kConfigNoSpace, "Velmo_Set_ApSsid", setAp, -1, 0},
      {FaultPoint::kConfigRename, "Velmo_Set_ApSsid", setAp, -1, 0},
      {FaultPoint::kControlTimeout, "Velmo_Check_StaLinkStatus", statusWithDaemon, -4, 0},
      {FaultPoint::kDriverIoctl, "iwpriv_proc set_pair",
       [] {
         char a0[] = "wlan0", a1[] = "set_pair", a2[] = "7", a3[] = "-9";
         char* argv[] = {a0, a1, a2, a3};
         return iwpriv_proc(4, argv);
       },
       -1, 0},
  };
  // Each row restores the file, takes a snapshot of the counts, arms the point around a single
  // call, disarms it, checks what was left behind, and then repeats the same call unarmed.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(FaultName(r.point)) + " x " + r.operation);
    WriteFile(Hostapd(), kHostapd);
    // The snapshots are taken after the file is rewritten, so the rewrite itself adds nothing to
    // the counts that are compared.
    const size_t fds = Entries("/proc/self/fd");
    const size_t threads = Entries("/proc/self/task");
    const size_t confFiles = Entries(ConfDir().c_str());

    ArmFaultForTest(r.point, true);
    Captured quiet;
    const int failed = r.run();
    quiet.Stop();
    // Disarming comes before the checks, so the repeated call below runs with no fault.
    ArmFaultForTest(r.point, false);

    EXPECT_EQ(failed, r.failed);
    EXPECT_EQ(Entries("/proc/self/fd"), fds) << "descriptor left open";
    EXPECT_EQ(Entries("/proc/self/task"), threads) << "thread left waiting";
    EXPECT_EQ(ReadFile(Hostapd()), kHostapd) << "old configuration damaged";
    EXPECT_EQ(Entries(ConfDir().c_str()), confFiles) << "temporary file left";
    // If trylock fails, the test stops here. If it succeeds, the lock is released at once, so the
    // test itself holds nothing when the next call runs.
    ASSERT_EQ(pthread_mutex_trylock(&mutex), 0) << "platform lock still held";
    pthread_mutex_unlock(&mutex);
    Captured again;
    const int next = r.run();
    again.Stop();
    EXPECT_EQ(next, r.works) << "the next call fails too";
    std::printf("[ FAULT    ] %-24s x %-26s -> %d, then %d\n", FaultName(r.point), r.operation,
                failed, r.works);
  }
}

}  // namespace
