// Every application callback calling every exported function: the library
// must neither deadlock nor stall. A function that would wait for a lock its
// own thread holds at that moment returns CORVEL_E_BUSY at once; the others
// run. Also: the application's queries answer while a join waits for its
// link, while one-key pairing listens and while the table is deleted.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "core/records.h"
#include "pairing/smart_link.h"
#include "tests/unit/logic_installed_fixture.h"

namespace logic_test {
namespace {

// The camera heard during one-key pairing; Exports uses the same six bytes for its `mac`.
const fake::Mac kHeardCam{0x02, 0xBB, 0x00, 0x00, 0x00, 0x07};

// What one callback does once: the exported function under test, and what
// it returned.
struct Nested {
  std::string callback;       // which callback runs it
  std::function<int()> call;  // the exported function
  // Set with exchange in MaybeRun, and also polled by the stopper thread of the camera-loop
  // moment.
  std::atomic<bool> ran{false};
  // Atomic because it is written on the runner thread and read by the test thread.
  std::atomic<int> result{0};
};
// The callbacks given to LinkSys capture nothing, so they reach the current row through this
// pointer. It is null between rows.
Nested* gNested = nullptr;

void MaybeRun(const char* callback) {
  Nested* n = gNested;
  // The row's call runs only on the first callback with a matching name: exchange sets ran and
  // returns the old value, so later callbacks of that name return at once.
  if (!n || n->callback != callback || n->ran.exchange(true)) return;
  n->result = n->call();
}

// Installed as CB_PacketProcess, so smart-link capture reaches the "packet" row.
extern "C" void PacketNested(void*, int) { MaybeRun("packet"); }

struct Export {
  const char* name;
  std::function<int()> call;
};

// Gives 29 entries, and each returns a plain int. The buffers are static so that the capture-less
// lambdas can use them.
std::vector<Export> Exports() {
  // 84 bytes leaves room for 14 six-byte addresses.
  static unsigned char macs[84];
  static unsigned char mac[6] = {0x02, 0xBB, 0, 0, 0, 0x07};
  static unsigned char custom[84] = {0x02, 0xEE, 0, 0, 0, 0x09};
  static ApConfig ap = KitAp();
  static StaConfig sta = [] {
    StaConfig s{};
    std::strncpy(s.ssid, "Router", sizeof s.ssid - 1);
    std::strncpy(s.passphrase, "routerpass", sizeof s.passphrase - 1);
    return s;
  }();
  static WifiRssiInfo rssi;
  static StaLinkInfo link;
  static char ip[32];
  static unsigned char hw[6];
  // Calls that return void are wrapped with the comma operator so that they yield 0.
  return {
      {"CorvelInit", [] { return CorvelInit(nullptr); }},
      {"CorvelNVRLoop", [] { return CorvelNVRLoop(); }},
      {"CorvelIPCLoop", [] { return CorvelIPCLoop(); }},
      {"CorvelStart", [] { return CorvelStart(); }},
      {"CorvelCancel", [] { return CorvelCancel(); }},
      {"WifiNetPairing", [] { return WifiNetPairing(), 0; }},
      {"WifiStopNetPairing", [] { return WifiStopNetPairing(), 0; }},
      {"CorvelDestroy", [] { return CorvelDestroy(); }},
      {"GetLinkStatus", [] { return GetLinkStatus() >= 0 ? 0 : -1; }},
      {"GetWifiLevel", [] { return GetWifiLevel() >= 0 ? 0 : -1; }},
      {"GetWifiRssi", [] { return GetWifiRssi(&rssi); }},
      {"CorvelGetIPaddr", [] { return CorvelGetIPaddr("lo", ip); }},
      {"CorvelGetMACaddr", [] { return CorvelGetMACaddr(hw, "lo"); }},
      {"CorvelSetNetStaticIp", [] { return CorvelSetNetStaticIp("bad", "lo"); }},
      {"WifiCheckBridgeInterface", [] { return WifiCheckBridgeInterface("p2p0"); }},
      {"WifiGetBestChannel", [] { return WifiGetBestChannel(0); }},
      {"WifiGetStaLinkInfo", [] { return WifiGetStaLinkInfo(&link) ? 0 : -1; }},
      {"WifiGetMacArray", [] { return WifiGetMacArray(macs); }},
      {"WifiDelMacArray", [] { return WifiDelMacArray(1); }},
      {"WifiDelMac2MacArray", [] { return WifiDelMac2MacArray(mac); }},
      {"UpdateCustomMacDb", [] { return UpdateCustomMacDb(custom); }},
      {"UpdateApConfig", [] { return UpdateApConfig(&ap); }},
      {"UpdateStaConfig", [] { return UpdateStaConfig(&sta); }},
      {"WifiOneKeyPairing", [] { return WifiOneKeyPairing(1); }},
      {"WifiStopOneKeyPairing", [] { return WifiStopOneKeyPairing(), 0; }},
      {"WifiSmartLinkStart", [] { return WifiSmartLinkStart(); }},
      {"WifiSmartLnkCheckChannel", [] { return WifiSmartLnkCheckChannel(6); }},
      {"WifiSmartLnkStop", [] { return WifiSmartLnkStop(); }},
      {"Monitor_package_recv", [] { return Monitor_package_recv(nullptr) ? -1 : 0; }},
  };
}

// A moment at which the library calls a callback, and the locks it holds then.
struct Moment {
  // The callback name that MaybeRun matches against Nested::callback.
  const char* callback;
  const char* during;
  // Functions that must answer CORVEL_E_BUSY from there.
  std::set<std::string> busy;
  // Runs on the test thread before the row starts and may be null; run then goes on the runner
  // thread.
  std::function<void(LinkSys&)> setUp;
  std::function<void(LinkSys&)> run;  // on a thread of its own
};

// Every moment's busy set includes these three.
const std::set<std::string> kLoops{"CorvelNVRLoop", "CorvelIPCLoop", "WifiSmartLnkStop"};
const std::set<std::string> kReconfig{"UpdateApConfig", "UpdateStaConfig"};
// Only the two "save" moments expect these to be busy.
const std::set<std::string> kTableChanges{"WifiDelMacArray", "WifiDelMac2MacArray",
                                          "UpdateCustomMacDb", "WifiOneKeyPairing"};

// Returns the union of the given sets; names that appear in more than one set are kept once.
std::set<std::string> Join(std::initializer_list<std::set<std::string>> sets) {
  std::set<std::string> all;
  for (const auto& s : sets) all.insert(s.begin(), s.end());
  return all;
}

// A scan entry for kHeardCam on channel 36 at -40 that carries a one-key record for the network
// "Other", built with the kit's pairKey.
_Wifi_Recv_Info HeardRecord() {
  const auto rec = BuildOneKeyRecord(Ap("Other", 36, "otherpass1"), kHeardCam.data(), 0,
                                     Global::GetInstance().pairKey);
  return fake::ScanEntry(kHeardCam, "", 36, -40, rec.data(), rec.size());
}

// Makes the fake chip report the router and a station link result of 0, so that UpdateStaConfig
// gets as far as the save and setIp callbacks.
void RouterFound() {
  fake::chip().routerSsid = "Router";
  fake::chip().routerBssidText = "02:DD:00:00:00:04";
  fake::chip().staLink = 0;
}

// Returns nine moments; the row count at the end of the main test depends on this.
std::vector<Moment> Moments() {
  // Every user-data read during one-key pairing returns the heard record.
  auto oneKey = [](LinkSys&) { fake::chip().userDataDefault = {HeardRecord()}; };
  auto runOneKey = [](LinkSys&) { WifiOneKeyPairing(1); };
  auto runSta = [](LinkSys&) {
    StaConfig s{};
    std::strncpy(s.ssid, "Router", sizeof s.ssid - 1);
    std::strncpy(s.passphrase, "routerpass", sizeof s.passphrase - 1);
    UpdateStaConfig(&s);
  };
  return {
      {"save", "one-key pairing", Join({kLoops, kReconfig, kTableChanges}), oneKey, runOneKey},
      {"paired", "one-key pairing", Join({kLoops, kReconfig, {"WifiOneKeyPairing"}}), oneKey,
       runOneKey},
      {"save", "UpdateStaConfig", Join({kLoops, kReconfig, kTableChanges}),
       [](LinkSys&) { RouterFound(); }, runSta},
      {"setIp", "UpdateStaConfig", Join({kLoops, kReconfig}), [](LinkSys&) { RouterFound(); },
       runSta},
      {"event", "UpdateApConfig", Join({kLoops, kReconfig}), nullptr,
       [](LinkSys&) {
         ApConfig ap = KitAp();
         UpdateApConfig(&ap);
       }},
      {"apIp", "repeater-offline listener", Join({kLoops, kReconfig}),
       [](LinkSys&) { fake::chip().hostapd = Ap("Repeat5G", 38, "fivegpass"); },
       [](LinkSys& sys) {
         // A full-size datagram that starts with the 15-byte offline tag and is zero after it.
         unsigned char msg[LinkSys::kDatagramSize] = {};
         std::memcpy(msg, "RepeaterOFFLINE", 15);
         sys.HandleRepeaterOffline(msg, sizeof msg, "10.0.0.9");
       }},
      {"paired", "announcement listener", kLoops, nullptr,
       [](LinkSys& sys) {
         NodeAnnounce a{};
         std::memcpy(a.tag, kNodeAnnounceTag, sizeof a.tag);
         std::memcpy(a.mac, kHeardCam.data(), 6);
         unsigned char wire[kNodeAnnounceSize];
         EncodeNodeAnnounce(a, wire);
         // The node's own MAC differs from kHeardCam, so the announcement comes from another node.
         const unsigned char own[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
         sys.HandleAnnouncement(wire, sizeof wire, own, "10.0.0.3");
       }},
      {"event", "camera loop joining a parent", Join({kLoops, {"UpdateStaConfig"}}),
       [](LinkSys& sys) {
         // Sets up a level-1 parent that the loop can join, with the quality gains set as the
         // camera tests set them.
         fake::chip().scanDefault = {fake::LevelEntry(kCamB, -50, 1, 100)};
         fake::chip().staLink = 0;
         sys.staControl.qualityLogGain = 0.5;
         sys.staControl.qualityRssiGain = 0.25;
       },
       [](LinkSys& sys) {
         // CorvelIPCLoop runs until running is cleared. The stopper clears it once the nested call
         // has run, or after 20 s, so that the loop returns and the runner can finish.
         Nested* n = gNested;
         std::thread stopper([&sys, n] {
           const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           while (!n->ran && std::chrono::steady_clock::now() < until)
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
           sys.running = 0;
         });
         CorvelIPCLoop();
         stopper.join();
       }},
      {"packet", "smart-link capture", kLoops, nullptr,
       [](LinkSys&) {
         int pair[2];
         // If the pair cannot be made the row returns without a callback, and the ran expectation
         // fails.
         if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return;
         const char frame[8] = "frame";
         send(pair[0], frame, sizeof frame, 0);
         unsigned char buffer[smart_link::kFrameBufferSize];
         // Marks smart-link as active only for this one capture cycle over the pair's receiving
         // end.
         smart_link::Active() = 1;
         smart_link::CaptureCycle(pair[1], buffer, 0);
         smart_link::Active() = 0;
         close(pair[0]);
         close(pair[1]);
       }},
  };
}

class CallbackReentryTest : public LogicTest {
 protected:
  // A node whose callbacks run gNested when their name matches.
  std::unique_ptr<LinkSys> MakeNestingSys() {
    // Stores through SaveC before running the row, and reports the whole length as written.
    auto save = [](char* buf, unsigned len) {
      SaveC(buf, len);
      MaybeRun("save");
      return static_cast<int>(len);
    };
    auto sys = std::make_unique<LinkSys>(
        save, LoadC, [](const char*) { MaybeRun("setIp"); }, [](const char*) { MaybeRun("apIp"); },
        [] { MaybeRun("paired"); }, [](int) { MaybeRun("event"); });
    // No listener threads are started; the listener moments call their handlers directly.
    sys->listenersEnabled = false;
    sys->netStructPath = dir_.path() + "/netstruct.txt";
    // A process-wide callback, which is cleared once all rows are done.
    CB_PacketProcess = PacketNested;
    return sys;
  }
};

// For each moment and export, state is reset, a fresh node is built, the moment runs on a runner
// thread, and the test waits up to 30 s.
TEST_F(CallbackReentryTest, EveryCallbackCallingEveryFunctionReturns) {
  int rows = 0;
  for (const Moment& m : Moments()) {
    for (const Export& e : Exports()) {
      SCOPED_TRACE(std::string(m.callback) + " during " + m.during + " calls " + e.name);
      // Singletons, fake chip, global settings and stored table are all reset so that each row
      // starts from the same state.
      LinkSys::ResetInstanceForTest();
      fake::Reset();
      Global::GetInstance().ResetForTest();
      Global::GetInstance().apConfig = KitAp();
      Global::GetInstance().repeaterApConfig = KitAp();
      fake::chip().hostapd = KitAp();
      fake::chip().apUp = true;
      Stored().clear();
      std::unique_ptr<LinkSys> sys = MakeNestingSys();
      LinkSys::SetInstanceForTest(sys.get());
      if (m.setUp) m.setUp(*sys);

      Nested nested;
      nested.callback = m.callback;
      nested.call = e.call;
      // gNested points at this local only while the row runs; it is set back to null after the
      // join.
      gNested = &nested;
      std::promise<void> finished;
      std::future<void> done = finished.get_future();
      std::thread runner([&] {
        m.run(*sys);
        finished.set_value();
      });
      if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "DEADLOCK: %s during %s calling %s\n", m.callback, m.during, e.name);
        // A runner that never finishes cannot be joined, and destroying a joinable std::thread
        // would terminate anyway, so the test aborts after naming the row.
        std::abort();  // the runner cannot be joined
      }
      runner.join();
      gNested = nullptr;
      EXPECT_TRUE(nested.ran) << "the callback was not reached";
      // Names in the moment's busy set must give CORVEL_E_BUSY, and every other name must give
      // anything else.
      if (m.busy.count(e.name))
        EXPECT_EQ(nested.result, CORVEL_E_BUSY);
      else
        EXPECT_NE(nested.result, CORVEL_E_BUSY);
      std::printf("[ CALLBACK ] %-6s during %-30s %-26s -> %d\n", m.callback, m.during, e.name,
                  nested.result.load());
      ++rows;
      // The instance is cleared before sys is destroyed at the end of the iteration.
      LinkSys::ResetInstanceForTest();
    }
  }
  CB_PacketProcess = nullptr;
  // 9 moments times 29 exports gives 261 rows.
  EXPECT_EQ(rows, 9 * 29);
}

// The application's queries during the long operations: none waits for the
// operation (each would fail to take its lock while the operation holds it).
TEST_F(CallbackReentryTest, QueriesDoNotWaitForLongOperations) {
  auto sys = MakeNestingSys();
  LinkSys::SetInstanceForTest(sys.get());
  int probes = 0;
  bool dataLockFree = true;
  // Runs on every fake sleep and checks each time whether another thread could take Global's lock.
  fake::chip().onSleep = [&](long long) {
    ++probes;
    dataLockFree = dataLockFree && FreeForOthers(Global::GetInstance().lock);
  };
  // A join that waits the whole 15 s for its link.
  fake::chip().staLink = -1;
  _Wifi_Recv_Info parent = fake::LevelEntry(kCamB, -50, 1, 100);
  Global::GetInstance().payloadEncrypted = 0;
  // The link stays at -1, so Connect waits through its checks and fails.
  EXPECT_NE(sys->staControl.Connect(parent), 0);
  // One-key pairing listening, and the table deletion's wait.
  fake::chip().userDataDefault = {HeardRecord()};
  EXPECT_EQ(WifiOneKeyPairing(2), 1);
  // Covers the table deletion's own wait.
  EXPECT_EQ(WifiDelMacArray(0), CORVEL_OK);
  fake::chip().onSleep = nullptr;
  // More than 20 sleeps ensures the lock check actually ran during the long operations.
  EXPECT_GT(probes, 20);
  EXPECT_TRUE(dataLockFree);
}

// One-key pairing: a second run while one goes is refused, and a device it
// adds reaches the paired callback like an announced one.
TEST_F(CallbackReentryTest, OneKeyRunIsSingleAndReportsAddedDevices) {
  int paired = 0;
  auto sys = std::make_unique<LinkSys>(
      SaveC, LoadC, SetIpC, ApIpC, [&] { ++paired; }, EventC);
  sys->listenersEnabled = false;
  LinkSys::SetInstanceForTest(sys.get());
  fake::chip().apUp = true;
  fake::chip().userDataDefault = {HeardRecord()};
  int second = 0;
  // During the first run's user-data read, a second pairing starts on another thread; get() waits
  // for its answer. The guard on second stops it from starting again on later reads.
  fake::chip().onGetUserData = [&] {
    if (second == 0)
      second = std::async(std::launch::async, [] { return WifiOneKeyPairing(1); }).get();
  };
  EXPECT_EQ(WifiOneKeyPairing(2), 1);
  EXPECT_EQ(second, CORVEL_E_BUSY);
  EXPECT_EQ(paired, 1);
  // The device added by one-key pairing is in the table once, and the paired callback was called
  // once for it.
  EXPECT_EQ(sys->config.Count(), 1u);
}

}  // namespace
}  // namespace logic_test
