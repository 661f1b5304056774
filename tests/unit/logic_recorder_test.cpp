// The recorder loop's pass schedule and the broadcast protocol's handling
// of announcements, repeater-offline messages and the device-map file.
#include <malloc.h>
#include <sys/stat.h>
#if defined(__has_include)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/records.h"
#include "pairing/nvr_loop.h"
#include "platform/seam.h"
#include "tests/unit/logic_fixture.h"

namespace logic_test {
namespace {

class RecorderTest : public LogicTest {
 protected:
  // Builds a LinkSys with a non-zero broadcast socket and routes sendDatagram into announced_.
  // Each announcement is recorded by its length instead of being sent, and the hook asserts that
  // every send goes to the announcement port.
  void SetUp() override {
    LogicTest::SetUp();
    sys_ = MakeSys();
    sys_->bcastSock = 7;
    // Returning the full length reports each send as complete, so the pass never sees a short
    // write.
    sys_->sendDatagram = [this](int, const void*, size_t len, uint16_t port) {
      EXPECT_EQ(port, LinkSys::kAnnouncePort);
      announced_.push_back(len);
      return static_cast<long>(len);
    };
    cycle_ = std::make_unique<NvrLoop>(sys_->Recorder());
  }
  // Runs cycle n; reports what it did.
  struct Did {
    bool announced, checked, refreshed;
  };
  // Sets the pass counter, then clears the recorded sends and fake chip calls and snapshots
  // userDataInserts, so the three flags describe only this one pass: a datagram sent, a Check_Ap
  // call, or a payload insert.
  Did Cycle(int n) {
    cycle_->n = n;
    announced_.clear();
    fake::chip().calls.clear();
    const int inserts = fake::chip().userDataInserts;
    // Pass returns true while the loop is running; CancelEndsLoopAndStopsAccessPoint shows it
    // returning false once running is cleared.
    EXPECT_TRUE(cycle_->Pass());
    return {!announced_.empty(), fake::Count("Check_Ap") > 0,
            fake::chip().userDataInserts > inserts};
  }
  std::unique_ptr<LinkSys> sys_;
  std::unique_ptr<NvrLoop> cycle_;
  std::vector<size_t> announced_;
};

// With the access point already up, Start stops it and restarts it under the hostapd SSID and
// channel, copies the SSID into repeaterApConfig and sets running.
TEST_F(RecorderTest, StartRestartsAccessPointWithHostapdSettings) {
  fake::chip().apUp = true;
  fake::chip().hostapd = Ap("RecNet", 3, "recpass12");
  ASSERT_EQ(cycle_->Start(), NvrLoop::Begin::Started);
  EXPECT_EQ(fake::Calls(), (std::vector<std::string>{"Check_Ap", "ApMode_Stop", "Get_ApSsid",
                                                     "Set_ApSsid RecNet 3", "ApMode_Start"}));
  EXPECT_STREQ(Global::GetInstance().repeaterApConfig.ssid, "RecNet");
  EXPECT_EQ(sys_->running, 1);
  // Cleared so the empty-call check below proves the second Start and NVRloop touch the chip not
  // at all.
  fake::chip().calls.clear();
  EXPECT_EQ(cycle_->Start(), NvrLoop::Begin::Busy);  // untouched
  EXPECT_EQ(sys_->NVRloop(), CORVEL_E_BUSY);
  EXPECT_TRUE(fake::Calls().empty());
}

// In these rows announcements come at n = 0, 10, 20 and 30 and payload refreshes at 0, 15 and 30,
// while the health check runs on every pass.
TEST_F(RecorderTest, PassSchedule) {
  ASSERT_EQ(cycle_->Start(), NvrLoop::Begin::Started);
  struct Row {
    int n;
    bool announced, checked, refreshed;
  } rows[] = {{0, true, true, true},   {1, false, true, false}, {10, true, true, false},
              {15, false, true, true}, {20, true, true, false}, {30, true, true, true}};
  for (const Row& r : rows) {
    const Did did = Cycle(r.n);
    EXPECT_EQ(did.announced, r.announced) << r.n;
    EXPECT_EQ(did.checked, r.checked) << r.n;
    EXPECT_EQ(did.refreshed, r.refreshed) << r.n;
    // Each pass advances the counter by exactly one.
    EXPECT_EQ(cycle_->n, r.n + 1);
  }
  // Cycle clears announced_ each time, so this checks only the last row (n = 30): one datagram of
  // 13 bytes.
  EXPECT_EQ(announced_.size(), 1u);
  EXPECT_EQ(announced_[0], 13u);  // the recorder sends 13 bytes
  EXPECT_EQ(Advertised(), std::make_pair(1, 100));
  EXPECT_EQ(sys_->apControl.level, 1);
}

// n = 21 is neither an announcing nor a refreshing slot in the schedule above, so any refresh seen
// here comes only from restarting the access point.
TEST_F(RecorderTest, AccessPointDownIsRestartedInTheNextCycle) {
  ASSERT_EQ(cycle_->Start(), NvrLoop::Begin::Started);
  fake::chip().apUp = false;
  const Did did = Cycle(21);
  // IndexOf with a start index makes the check require ApMode_Start after the stop, not merely
  // somewhere in the log.
  const int stop = fake::IndexOf("ApMode_Stop");
  EXPECT_GE(stop, 0);
  EXPECT_GT(fake::IndexOf("ApMode_Start", stop), stop);
  EXPECT_TRUE(fake::chip().apUp);
  EXPECT_TRUE(did.refreshed) << "the restarted access point carries no payload";
}

// The test thread holds operationLock while the pass runs on a second thread, so the pass meets a
// lock owned by someone else. At n = 10 it still announces, but it skips Check_Ap and leaves the
// downed access point down.
TEST_F(RecorderTest, RunningPairingSkipsHealthCheck) {
  ASSERT_EQ(cycle_->Start(), NvrLoop::Begin::Started);
  fake::chip().apUp = false;
  Did did{};
  {
    std::lock_guard<std::mutex> held(Global::GetInstance().operationLock);
    // Joined inside the scope, so the lock is released only after the pass has finished.
    std::thread t([&] { did = Cycle(10); });
    t.join();
  }
  EXPECT_TRUE(did.announced);
  EXPECT_FALSE(did.checked);
  EXPECT_FALSE(fake::chip().apUp);
}

// With noBroadcast set, pass 0 sends nothing and never asks for a MAC address, yet it still runs
// the check and the payload refresh.
TEST_F(RecorderTest, NoBroadcastStillChecksAndRefreshes) {
  Global::GetInstance().noBroadcast = 1;
  ASSERT_EQ(cycle_->Start(), NvrLoop::Begin::Started);
  const Did did = Cycle(0);
  EXPECT_FALSE(did.announced);
  EXPECT_EQ(fake::CountPrefix("Get_MacAddr"), 0);
  EXPECT_TRUE(did.checked);
  EXPECT_TRUE(did.refreshed);
}

// Clearing running makes the next Pass return false. Stop then takes the access point down.
TEST_F(RecorderTest, CancelEndsLoopAndStopsAccessPoint) {
  ASSERT_EQ(cycle_->Start(), NvrLoop::Begin::Started);
  sys_->running = 0;
  EXPECT_FALSE(cycle_->Pass());
  cycle_->Stop();
  EXPECT_FALSE(fake::chip().apUp);
}

// ---- announcements

class ListenerTest : public RecorderTest {
 protected:
  LinkSys::Heard Hear(const std::vector<unsigned char>& d) {
    return sys_->HandleAnnouncement(d.data(), d.size(), own_.data(), "192.168.1.20");
  }
  // Encodes a full 18-byte NodeAnnounce and keeps only the first len bytes, producing the shorter
  // 13- and 11-byte forms.
  static std::vector<unsigned char> Datagram(const fake::Mac& mac, const fake::Mac& parent,
                                             int mode, size_t len = 18) {
    NodeAnnounce a{};
    std::memcpy(a.tag, "velmo", 5);
    std::memcpy(a.mac, mac.data(), 6);
    std::memcpy(a.parent, parent.data(), 6);
    a.mode = static_cast<uint8_t>(mode);
    unsigned char wire[18];
    EncodeNodeAnnounce(a, wire);
    return std::vector<unsigned char>(wire, wire + len);
  }
  const fake::Mac own_ = kRecorder;
};

// Each step runs against one system, so the device map accumulates: own, kCamB and kCamC make up
// the 3 entries checked at the end.
TEST_F(ListenerTest, AnnouncementHandling) {
  // Own 13-byte announcement: device map only.
  EXPECT_EQ(Hear(Datagram(own_, fake::Mac{}, 0, 13)), LinkSys::Heard::Self);
  // The own announcement maps the own MAC to a zero parent but adds nothing to the config table.
  EXPECT_EQ(sys_->DeviceMapSnapshot().at("02:AA:00:00:00:01"), "00:00:00:00:00:00");
  EXPECT_EQ(sys_->config.Count(), 0u);

  // A root camera: registered with kind 1, pairedCb called.
  EXPECT_EQ(Hear(Datagram(kCamB, own_, 1)), LinkSys::Heard::Registered);
  WifiCfg e{};
  ASSERT_TRUE(sys_->config.FindLastByMac(kCamB.data(), &e));
  EXPECT_EQ(e.kind, 1);
  EXPECT_EQ(fake::Count("cb paired"), 1);
  EXPECT_TRUE(Logged("macstr:02:BB:00:00:00:02 ---IP:192.168.1.20,mode:1"));
  EXPECT_EQ(sys_->DeviceMapSnapshot().at("02:BB:00:00:00:02"), "02:AA:00:00:00:01");

  // Heard again: known, no callback; the map follows the new parent.
  EXPECT_EQ(Hear(Datagram(kCamB, kCamC, 1)), LinkSys::Heard::NotRegistered);
  EXPECT_EQ(fake::Count("cb paired"), 1);
  EXPECT_EQ(sys_->DeviceMapSnapshot().at("02:BB:00:00:00:02"), "02:CC:00:00:00:03");

  // 11 bytes: zero parent, mode 0.
  EXPECT_EQ(Hear(Datagram(kCamC, own_, 1, 11)), LinkSys::Heard::Registered);
  ASSERT_TRUE(sys_->config.FindLastByMac(kCamC.data(), &e));
  EXPECT_EQ(e.kind, 0);
  EXPECT_EQ(sys_->DeviceMapSnapshot().at("02:CC:00:00:00:03"), "00:00:00:00:00:00");

  // Wrong tag: dropped.
  auto bad = Datagram(kRouter, own_, 0);
  // Corrupting the first tag byte makes the handler drop the datagram without touching the map.
  bad[0] = 'x';
  EXPECT_EQ(Hear(bad), LinkSys::Heard::Dropped);
  EXPECT_EQ(sys_->DeviceMapSnapshot().size(), 3u);
}

TEST_F(ListenerTest, SaveFailureIsLoggedAndListenerGoesOn) {
  // A zero save result makes the save callback fail; the handler still reports Registered and only
  // logs the failure.
  SaveResult() = 0;
  EXPECT_EQ(Hear(Datagram(kCamB, own_, 0)), LinkSys::Heard::Registered);
  EXPECT_TRUE(Logged("[corvel]save_cb error"));
  EXPECT_EQ(sys_->config.Count(), 1u);  // the table keeps the device
}

TEST_F(ListenerTest, ReceiveRounds) {
  int reads = 0;
  const auto datagram = Datagram(kCamB, own_, 0);
  long next = static_cast<long>(datagram.size());
  // Copies the prepared datagram (clipped to cap), reports a sender address and returns whatever
  // next holds, so the test controls each receive result.
  const LinkSys::RecvFn recv = [&](unsigned char* buf, size_t cap, std::string* ip) {
    ++reads;
    std::memcpy(buf, datagram.data(), std::min(cap, datagram.size()));
    *ip = "10.0.0.2";
    return next;
  };
  // With pairing closed the round reads nothing, waits 1000 ms on the fake clock and still returns
  // true.
  sys_->netPairing = 0;
  const long long before = fake::chip().nowMs;
  EXPECT_TRUE(sys_->AnnouncementRound(recv, own_.data()));
  EXPECT_EQ(reads, 0);  // pairing closed: nothing read
  EXPECT_EQ(fake::chip().nowMs - before, 1000);
  EXPECT_TRUE(sys_->DeviceMapSnapshot().empty());

  sys_->netPairing = 1;
  EXPECT_TRUE(sys_->AnnouncementRound(recv, own_.data()));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(sys_->config.Count(), 1u);

  // A receive result of 0 makes the round return false.
  next = 0;  // a failed receive: the caller rebuilds the socket
  EXPECT_FALSE(sys_->AnnouncementRound(recv, own_.data()));
}

TEST_F(ListenerTest, RepeaterOfflineReconfiguresOnlyA5GhzRepeater) {
  // The message is zero-padded to the full kDatagramSize.
  unsigned char msg[LinkSys::kDatagramSize] = {};
  std::memcpy(msg, "RepeaterOFFLINEandmore", 22);
  // Channel 36: logged, nothing changed.
  fake::chip().hostapd = Ap("Repeat5G", 36, "fivegpass");
  sys_->HandleRepeaterOffline(msg, LinkSys::kDatagramSize, "10.0.0.9");
  EXPECT_TRUE(Logged("buf2:RepeaterOFFLINEandmore"));
  EXPECT_TRUE(Logged("buf:RepeaterOFFLINEandmore"));
  EXPECT_EQ(fake::CountPrefix("cb "), 0);
  EXPECT_EQ(fake::CountPrefix("Set_ApSsid"), 0);

  // Channel 38: back to the recorder network's settings.
  fake::chip().hostapd = Ap("Repeat5G", 38, "fivegpass");
  // After the switch only eth0 stays in the bridge; p2p0 and wlan0 are removed.
  fake::chip().bridge = {"p2p0", "wlan0", "eth0"};
  // The level set here survives the switch, while the relation is reset to 0.
  sys_->apControl.level = 3;
  sys_->apControl.relation = 0.5;
  sys_->HandleRepeaterOffline(msg, LinkSys::kDatagramSize, "10.0.0.9");
  EXPECT_STREQ(fake::chip().hostapd.ssid, "KitNet");
  EXPECT_EQ(fake::chip().hostapd.channel, 6);
  EXPECT_TRUE(fake::chip().apUp);
  EXPECT_EQ(Advertised(), std::make_pair(3, 0));
  EXPECT_EQ(sys_->apControl.relation.load(), 0.0);
  EXPECT_EQ(fake::chip().bridge, (std::set<std::string>{"eth0"}));
  EXPECT_EQ(Global::GetInstance().linkReady, 0);
  // Passing each earlier index as the start checks the order: AP_CHANGING, then the apIp callback
  // for p2p0, then AP_UP.
  const int changing = fake::IndexOf(EventCall(CORVEL_EVENT_AP_CHANGING));
  const int apIp = fake::IndexOf("cb apIp p2p0", changing);
  EXPECT_GE(changing, 0);
  EXPECT_GT(apIp, changing);
  EXPECT_GT(fake::IndexOf(EventCall(CORVEL_EVENT_AP_UP), apIp), apIp);
}

TEST_F(ListenerTest, OnlyCameraKindsComeFromTheNetwork) {
  // A forged announcement claiming router mode (2), as sent to port 10101.
  const std::vector<unsigned char> forged = {0x76, 0x65, 0x6c, 0x6d, 0x6f, 0x02, 0xee, 0x00, 0x00,
                                             0x00, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
  // Only byte 17 changes between iterations. Each of modes 2, 3 and 255 must be dropped with one
  // log line naming the mode, and must leave no table entry, map entry or callback behind.
  for (int mode : {2, 3, 255}) {
    auto d = forged;
    d[17] = static_cast<unsigned char>(mode);
    // Taking the log length first means only this datagram's log output is examined.
    const size_t logBefore = LogText().size();
    EXPECT_EQ(Hear(d), LinkSys::Heard::Dropped) << mode;
    const std::string log = LogText().substr(logBefore);
    EXPECT_NE(log.find("dropped: mode " + std::to_string(mode)), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  EXPECT_EQ(sys_->config.Count(), 0u);
  EXPECT_TRUE(sys_->DeviceMapSnapshot().empty());
  EXPECT_EQ(fake::Count("cb paired"), 0);
}

// Live heap bytes: the allocator's own figure, so that freed memory and
// the sanitizers' quarantine do not blur the measure.
size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return __sanitizer_get_current_allocated_bytes();
#else
  // Without a sanitizer, mallinfo2's uordblks gives the bytes currently held in allocated blocks.
  return mallinfo2().uordblks;
#endif
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(ListenerTest, ForgedNodesDoNotGrowTheProcess) {
  // Quiet logger: one Info line per datagram is not what is measured here.
  libkem::Logger::GetInstance().ResetForTest();
  libkem::Logger::GetInstance().OpenLogFile(logFile_.path().c_str(), libkem::Error);
  const size_t before = LiveHeapBytes();
  for (uint32_t i = 0; i < 40000; ++i) {
    // Bytes 2 to 4 carry the low 24 bits of i, so every iteration uses a new address. The last, i
    // = 39999 (0x9C3F), gives 02:42:00:9C:3F:01, the entry checked below.
    const fake::Mac forged{0x02,
                           0x42,
                           static_cast<unsigned char>(i >> 16),
                           static_cast<unsigned char>(i >> 8),
                           static_cast<unsigned char>(i),
                           0x01};
    Hear(Datagram(forged, own_, static_cast<int>(i & 1)));
    // Runs for i = 0, 50, 100, and so on, so the own entry is refreshed throughout the flood.
    if (i % 50 == 0) Hear(Datagram(own_, fake::Mac{}, 0, 13));  // the node hears itself
  }
  const size_t after = LiveHeapBytes();
  // The difference is clamped to 0 when the heap shrank, so the unsigned subtraction cannot wrap.
  EXPECT_LT(after > before ? after - before : 0, 1u << 20);

  const auto map = sys_->DeviceMapSnapshot();
  EXPECT_EQ(map.size(), LinkSys::kMaxDeviceMap);
  EXPECT_EQ(map.count("02:AA:00:00:00:01"), 1u);        // heard often: kept
  EXPECT_EQ(map.count("02:42:00:9C:3F:01"), 1u);        // the last forged node
  EXPECT_EQ(map.count("02:42:00:00:00:01"), 0u);        // the first: dropped
  EXPECT_EQ(sys_->config.Count(), CORVEL_MAX_DEVICES);  // the table stops at its size
  ASSERT_TRUE(sys_->WriteNetStruct());
  struct stat st {};
  ASSERT_EQ(stat(sys_->netStructPath.c_str(), &st), 0);
  // Each line, such as "02:AA:00:00:00:01 --> 00:00:00:00:00:00\n", is 17 + 5 + 17 + 1 = 40 bytes,
  // so a capped map bounds the file size.
  EXPECT_LE(st.st_size, static_cast<off_t>(LinkSys::kMaxDeviceMap * 40));
}

TEST_F(ListenerTest, OneRestartPerRepeaterOfflineEvent) {
  // A recorder network on channel 38: the switched access point is on 38
  // again, so only the quiet window tells a repeat from a new event.
  Global::GetInstance().apConfig = Ap("KitNet", 38, "kitpass123");
  fake::chip().hostapd = Ap("Repeat5G", 38, "fivegpass");
  unsigned char msg[LinkSys::kDatagramSize] = {};
  std::memcpy(msg, kRepeaterOffline, 15);
  // The sender's five copies, read 1 s apart after the first switch.
  for (int i = 0; i < 5; ++i) {
    sys_->HandleRepeaterOffline(msg, sizeof msg, "10.0.0.9");
    corvel::sys::SleepMs(1000);
  }
  EXPECT_EQ(fake::Count("ApMode_Start"), 1);
  EXPECT_EQ(fake::Count(EventCall(CORVEL_EVENT_AP_CHANGING)), 1);

  // A later event is handled again.
  corvel::sys::SleepMs(static_cast<int>(LinkSys::kRepeaterOfflineQuietMs));
  sys_->HandleRepeaterOffline(msg, sizeof msg, "10.0.0.9");
  EXPECT_EQ(fake::Count("ApMode_Start"), 2);
}

TEST_F(ListenerTest, RepeaterOfflineTextIsLoggedEscaped) {
  fake::chip().hostapd = Ap("Repeat5G", 36, "fivegpass");
  // The text holds an escape sequence, CR, LF, a backslash, DEL and 0xFF. The log must show each
  // as \xHH, and no raw ESC byte may reach the log file.
  const char text[] = "RepeaterOFFLINE\x1b[2J\r\nfake line\\\x7f\xff";
  sys_->HandleRepeaterOffline(reinterpret_cast<const unsigned char*>(text), sizeof text - 1,
                              "10.0.0.9");
  EXPECT_TRUE(Logged("buf2:RepeaterOFFLINE\\x1B[2J\\x0D\\x0Afake line\\x5C\\x7F\\xFF\n"));
  EXPECT_TRUE(Logged("buf:RepeaterOFFLINE\\x1B[2J\\x0D\\x0Afake line\\x5C\\x7F\\xFF\n"));
  EXPECT_EQ(LogText().find('\x1b'), std::string::npos);
}

// ---- device-map file

TEST_F(ListenerTest, NetStructFileIsReplacedAtomically) {
  // Entries are added in the order CC then AA, but the file lists them sorted by address.
  sys_->NoteDevice("02:CC:00:00:00:03", "02:AA:00:00:00:01");
  sys_->NoteDevice("02:AA:00:00:00:01", "00:00:00:00:00:00");
  // A planted symbolic link must be replaced, not followed.
  const std::string victim = dir_.path() + "/victim";
  { std::ofstream(victim) << "keep\n"; }
  // A symbolic link is planted at netStructPath pointing to victim. After the write, lstat must
  // find a regular file there and victim must still read "keep".
  ASSERT_EQ(symlink(victim.c_str(), sys_->netStructPath.c_str()), 0);
  ASSERT_TRUE(sys_->WriteNetStruct());

  std::ifstream in(sys_->netStructPath);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "02:AA:00:00:00:01 --> 00:00:00:00:00:00\n"
            "02:CC:00:00:00:03 --> 02:AA:00:00:00:01\n");
  struct stat st {};
  ASSERT_EQ(lstat(sys_->netStructPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream v(victim);
  std::string line;
  std::getline(v, line);
  EXPECT_EQ(line, "keep");
}

}  // namespace
}  // namespace logic_test
