// The station: wpa_supplicant.conf rewrites, the connection state over a fake
// control socket, and the wpa_cli-based commands against a stand-in wpa_cli.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>

#include "platform/internal.h"
#include "tests/platform/support.h"
#include "wait_until.h"

using corvel::platform::UniqueFd;
using ptest::Captured;
using ptest::FakeControlSocket;
using ptest::ReadFile;
using ptest::WriteFile;

namespace {

// The template network block has ssid and psk commented and key_mgmt=NONE active. The connect
// tests expect those lines to be toggled in place.
const char* const kNetwork = "network={\n#ssid=\n#psk=\nkey_mgmt=NONE\n}\n";

// Every test starts with its own ctrl directory and a wpa_supplicant.conf whose ctrl_interface
// points at it.
class WpaTest : public ptest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    UseControlDir(Path("ctrl"));
  }
  void UseControlDir(const std::string& dir) {
    ctrlDir_ = dir;
    mkdir(dir.c_str(), 0755);
    // Rewrites the whole file, so a test that switches directory starts again from the template
    // network.
    WriteFile(Conf(), "ctrl_interface=" + dir + "\n" + kNetwork);
  }
  std::string Conf() const { return ConfDir() + "/wpa_supplicant.conf"; }
  // Builds the calls.log line the recording wpa_cli writes when the layer runs a command for wlan0
  // with this control directory.
  std::string WpaCliCall(const std::string& command) const {
    return "wpa_cli|-p|" + ctrlDir_ + "|-i|wlan0|" + command;
  }
  std::string ctrlDir_;
};

// A secured target writes ssid and psk quoted exactly as given, with quotes and spaces inside
// untouched, and comments out key_mgmt=NONE. The open connect that follows, with an empty psk,
// comments psk again and restores key_mgmt=NONE. The passphrase must never appear in the printed
// output.
TEST_F(WpaTest, ConnectWritesSecuredThenOpenNetwork) {
  StaTarget target;
  memset(&target, 0, sizeof target);
  strcpy(target.info.ssid, "Home \"1\" / x");
  target.psk = "pass word'1";
  target.secured = 1;
  Captured cap;
  EXPECT_EQ(Velmo_Wifi_Connect(target), 0);
  EXPECT_EQ(ReadFile(Conf()),
            "ctrl_interface=" + ctrlDir_ +
                "\nnetwork={\nssid=\"Home \"1\" / x\"\npsk=\"pass word'1\"\n#key_mgmt=NONE\n}\n");

  // The log prints each BSSID byte as two blank-padded upper-case hex characters, so 0x00 shows as
  // " 0" and 0x0a as " A".
  const unsigned char bssid[6] = {0x00, 0x0a, 0x1b, 0xc2, 0xd3, 0xff};
  EXPECT_EQ(Velmo_StaMode_Connect("Cafe", bssid, 0, ""), 0);
  EXPECT_EQ(ReadFile(Conf()),
            "ctrl_interface=" + ctrlDir_ + "\nnetwork={\nssid=\"Cafe\"\n#psk=\nkey_mgmt=NONE\n}\n");
  cap.Stop();
  EXPECT_EQ(cap.out.find("pass word'1"), std::string::npos);
  EXPECT_NE(cap.out.find("Velmo_StaMode_Connect ssid:Cafe,bssid: 0: A:1B:C2:D3:FF\n"),
            std::string::npos);
}

// The name fills all 32 bytes of the ssid field without a terminator, and the written line must
// hold exactly 32 'S'.
TEST_F(WpaTest, FullLengthNameWithoutTerminatorIsTakenWhole) {
  StaTarget target;
  memset(&target, 0, sizeof target);
  memset(target.info.ssid, 'S', 32);
  target.info.channel = 7;  // the byte after the name is not part of it
  target.secured = 0;
  // For an open network the psk is not checked, so its newline causes no refusal.
  target.psk = "ignored\nfor an open network";
  EXPECT_EQ(Velmo_Wifi_Connect(target), 0);
  EXPECT_NE(ReadFile(Conf()).find("ssid=\"" + std::string(32, 'S') + "\"\n"), std::string::npos);
}

// Four inputs are refused with −1: a null psk, a newline in the ssid, a CR in the passphrase, and
// a quote plus newline in the psk. The file must stay byte for byte the same, and the refused
// passphrase must not be printed. The output must begin with the null-psk message.
TEST_F(WpaTest, RefusedInputLeavesFileAndLockAlone) {
  const std::string before = ReadFile(Conf());
  const unsigned char bssid[6] = {0};
  Captured cap;
  EXPECT_EQ(Velmo_StaMode_Connect("x", bssid, 0, nullptr), -1);
  EXPECT_EQ(Velmo_StaMode_Connect("two\nlines", bssid, 0, "passphrase1"), -1);
  EXPECT_EQ(Velmo_StaMode_Connect("net", bssid, 0, "pass\rphrase"), -1);
  StaTarget target;
  memset(&target, 0, sizeof target);
  strcpy(target.info.ssid, "net");
  target.secured = 1;
  target.psk = "x\"\ny";
  EXPECT_EQ(Velmo_Wifi_Connect(target), -1);
  cap.Stop();
  EXPECT_EQ(ReadFile(Conf()), before);
  EXPECT_EQ(cap.out.find("pass\rphrase"), std::string::npos);
  EXPECT_EQ(cap.out.rfind("wifi work sta mode ssid psd is NULL\n", 0), 0u);
  // The trylock succeeds only if none of the refusals left the layer's mutex locked.
  ASSERT_EQ(pthread_mutex_trylock(&mutex), 0);
  pthread_mutex_unlock(&mutex);
}

// Returns 1 when a listed network is flagged TEMP-DISABLED. It returns 0 for other flags or an
// empty list, and −4 when no daemon answers.
TEST_F(WpaTest, KeyRefusedFromNetworkList) {
  const struct {
    const char* reply;
    int expected;
  } cases[] = {
      {"network id / ssid / bssid / flags\n0\tHomeNet\tany\t[TEMP-DISABLED]\n", 1},
      {"network id / ssid / bssid / flags\n0\tHomeNet\tany\t[CURRENT]\n", 0},
      {"network id / ssid / bssid / flags\n", 0},
  };
  for (const auto& c : cases) {
    // Each pass binds a fresh socket and removes it at the end of the pass, so a reply never
    // carries over to the next case.
    FakeControlSocket supplicant(ctrlDir_, c.reply);
    EXPECT_EQ(Velmo_Check_StaKeyRefused(), c.expected) << c.reply;
  }
  EXPECT_EQ(Velmo_Check_StaKeyRefused(), -4) << "no daemon";
}

// Each call makes exactly one STATUS request over the control socket and maps the reply like
// StatusStateCode does.
TEST_F(WpaTest, LinkStatusFromControlSocket) {
  const struct {
    const char* reply;
    int expected;
  } cases[] = {
      {"bssid=02:00:00:00:00:01\nfreq=2437\nssid=n\nid=0\nmode=station\nwpa_state=COMPLETED\nip_"
       "address=1.2.3.4\n",
       0},
      {"wpa_state=INTERFACE_DISABLED\n", -1},
      {"wpa_state=INACTIVE\n", -2},
      {"wpa_state=DISCONNECTED\n", -3},
      {"wpa_state=SCANNING\n", -4},
      {"wpa_state=ASSOCIATING\n", -4},
      {"mode=station\n", -4},
  };
  for (const auto& c : cases) {
    FakeControlSocket supplicant(ctrlDir_, c.reply);
    EXPECT_EQ(Velmo_Check_StaLinkStatus(), c.expected) << c.reply;
    EXPECT_EQ(supplicant.requests(), 1);
  }
  // No daemon: wpa_cli prints no wpa_state line, the grep keeps nothing.
  const std::string pipeline =
      "/usr/sbin/wpa_cli -p " + ctrlDir_ + " -i wlan0 status 2>/dev/null | grep wpa_state";
  // The absolute path calls /usr/sbin/wpa_cli directly rather than the recording script in bin.
  // With stderr discarded and no match, cmd2_system returns nullptr.
  EXPECT_EQ(cmd2_system(pipeline.c_str()), nullptr);
  EXPECT_EQ(Velmo_Check_StaLinkStatus(), -4) << "no daemon";
  {
    // A socket left behind by a daemon that is gone.
    UniqueFd stale(socket(AF_UNIX, SOCK_DGRAM, 0));
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/wlan0", ctrlDir_.c_str());
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    // Closing the descriptor leaves the socket file behind with nothing bound to it, so datagrams
    // sent there are refused instead of answered.
    stale.Reset();
    EXPECT_EQ(cmd2_system(pipeline.c_str()), nullptr);
    EXPECT_EQ(Velmo_Check_StaLinkStatus(), -4) << "stale socket";
    unlink(addr.sun_path);
  }
  // Without a ctrl_interface line the status check returns −2 before starting any process, which
  // the empty calls.log proves.
  WriteFile(Conf(), kNetwork);
  Captured cap;
  EXPECT_EQ(Velmo_Check_StaLinkStatus(), -2) << "no control directory";
  cap.Stop();
  EXPECT_TRUE(Calls().empty()) << "no process started";
}

// Only an active line counts: the commented line and the one after other text are skipped. CRLF,
// the DIR= form with GROUP=, and leading blanks are all accepted, and every form must reach the
// socket exactly once.
TEST_F(WpaTest, ControlDirectoryFromTheActiveLineInEveryForm) {
  const std::string forms[] = {
      "# ctrl_interface=/nowhere\nupdate_config=1 # ctrl_interface=/nowhere\nctrl_interface=" +
          ctrlDir_ + "\r\n",
      "ctrl_interface=DIR=" + ctrlDir_ + " GROUP=netdev\n",
      "  ctrl_interface=DIR=" + ctrlDir_ + "\r\n",
  };
  for (const std::string& head : forms) {
    WriteFile(Conf(), head + kNetwork);
    FakeControlSocket supplicant(ctrlDir_, "wpa_state=COMPLETED\n");
    EXPECT_EQ(Velmo_Check_StaLinkStatus(), 0) << head;
    EXPECT_EQ(supplicant.requests(), 1) << head;
  }
  WriteFile(Conf(), "ctrl_interface=" + std::string(48, 'd') + "\n" + kNetwork);
  Captured cap;
  EXPECT_EQ(Velmo_Check_StaLinkStatus(), -2) << "too long: refused, not cut";
}

TEST_F(WpaTest, StateComesFromTheStateLineOnly) {
  // A network name is part of the reply and may spell anything.
  FakeControlSocket supplicant(
      ctrlDir_,
      "bssid=02:00:00:00:00:01\nssid=wpa_state=COMPLETED\nid=0\nwpa_state=DISCONNECTED\n");
  // −3 comes from the real state line, not from the ssid value that spells a COMPLETED state.
  EXPECT_EQ(Velmo_Check_StaLinkStatus(), -3);
}

TEST_F(WpaTest, PlantedFilesDoNotSilenceTheControlSocket) {
  // Whatever another user puts where a client might bind, the daemon's
  // answer still arrives.
  std::vector<std::string> planted;
  // The 512 directories are named /tmp/corvel_ctrl_<pid>-<n>. The status call must still return 0
  // while they exist. They are removed before the check, so a failed expectation leaves nothing
  // behind.
  for (int n = 0; n < 512; ++n) {
    planted.push_back("/tmp/corvel_ctrl_" + std::to_string(getpid()) + "-" + std::to_string(n));
    mkdir(planted.back().c_str(), 0755);
  }
  FakeControlSocket supplicant(ctrlDir_, "wpa_state=COMPLETED\n");
  const int state = Velmo_Check_StaLinkStatus();
  for (const std::string& path : planted) rmdir(path.c_str());
  EXPECT_EQ(state, 0);
}

// Two lines share the name made of quotes, $( ), ';' and backquotes. The open one on 2437 MHz is
// both stronger (−45) and later.
const char* const kScanResult =
    "bssid / frequency / signal level / flags / ssid\n"
    "aa:bb:cc:dd:ee:01\t2412\t-70\t[WPA2-PSK-CCMP][ESS]\tOther\n"
    "aa:bb:cc:dd:ee:02\t2462\t-60\t[WPA2-PSK-CCMP][ESS]\tmy 'net' $(x);`y`\n"
    "aa:bb:cc:dd:ee:03\t2437\t-45\t[ESS]\tmy 'net' $(x);`y`\n";

TEST_F(WpaTest, RouterInfoFromLastMatchingScanLine) {
  CannedWpaCli("scan_result", kScanResult);
  char bssid[18] = {0};
  int channel = 0, rssi = 0;
  EXPECT_EQ(Velmo_GetRouter_Info("my 'net' $(x);`y`", bssid, &channel, &rssi), 0);
  EXPECT_STREQ(bssid, "aa:bb:cc:dd:ee:03");
  EXPECT_EQ(channel, 6);
  EXPECT_EQ(rssi, -45);
  EXPECT_EQ(Calls(), (std::vector<std::string>{WpaCliCall("scan"), WpaCliCall("scan_result")}));
  EXPECT_EQ(ptest::Sleeps(), std::vector<int>{4000});
}

TEST_F(WpaTest, RouterLookupTakesOnlyTheWholeName) {
  CannedWpaCli("scan_result",
               "bssid / frequency / signal level / flags / ssid\n"
               "aa:bb:cc:dd:ee:01\t2412\t-70\t[WPA2-PSK-CCMP][ESS]\tHome\n"
               "aa:bb:cc:dd:ee:02\t2437\t-40\t[WPA2-PSK-CCMP][ESS]\tHome-free-wifi\n"
               "aa:bb:cc:dd:ee:03\t5180\t-50\t[WPA2-PSK-CCMP][ESS]\tFive\n"
               "aa:bb:cc:dd:ee:04\t2484\t-60\t[ESS]\tJapan\n"
               "aa:bb:cc:dd:ee:05\t2147483648\t-30\t[ESS]\tHuge\n"
               "aa:bb:cc:dd:ee:06\t2462\t-55\t[ESS]\tTwin\n"
               "aa:bb:cc:dd:ee:07\t2412\t-75\t[ESS]\tTwin\n"
               "aa:bb:cc:dd:ee:08\t2412\t-20\t[ESS]\tq\\\"x\n");
  // Exact names only. Twin gives the −55 line over the −75 one. A frequency past int drops the
  // Huge line. Outputs stay 0 or empty when nothing is found.
  const struct {
    const char* ssid;
    const char* bssid;  // nullptr: not found
    int channel, rssi;
  } cases[] = {
      {"Home", "aa:bb:cc:dd:ee:01", 1, -70},
      {"Home-free-wifi", "aa:bb:cc:dd:ee:02", 6, -40},
      {"Five", "aa:bb:cc:dd:ee:03", 36, -50},
      {"Japan", "aa:bb:cc:dd:ee:04", 14, -60},
      {"Twin", "aa:bb:cc:dd:ee:06", 11, -55},  // the stronger of the two
      {"Huge", nullptr, 0, 0},                 // no Wi-Fi frequency: not a usable line
      {".", nullptr, 0, 0},
      {"ESS", nullptr, 0, 0},
      {"Hom", nullptr, 0, 0},
      {"ssid", nullptr, 0, 0},  // the header is no result
  };
  for (const auto& c : cases) {
    char bssid[18] = {0};
    int channel = 0, rssi = 0;
    // Silences the "not find" messages of the failing rows.
    Captured cap;
    EXPECT_EQ(Velmo_GetRouter_Info(c.ssid, bssid, &channel, &rssi), c.bssid ? 0 : -1) << c.ssid;
    cap.Stop();
    EXPECT_STREQ(bssid, c.bssid ? c.bssid : "") << c.ssid;
    EXPECT_EQ(channel, c.channel) << c.ssid;
    EXPECT_EQ(rssi, c.rssi) << c.ssid;
  }
  char bssid[18] = {0};
  int channel = 0, rssi = 0;
  // The listing escapes the quote; the name is given as it is.
  Captured cap;
  EXPECT_EQ(Velmo_GetRouter_Info("q\\\"x", bssid, &channel, &rssi), -1);
  cap.Stop();
  EXPECT_EQ(Velmo_GetRouter_Info("q\"x", bssid, &channel, &rssi), 0);
  EXPECT_STREQ(bssid, "aa:bb:cc:dd:ee:08");
}

// A missing name is tried in three rounds. Each round runs scan, waits 4000 ms and reads
// scan_result, with 1000 ms between rounds: that gives the five sleeps and six calls. A null ssid
// returns −1 at once, with no wait or call.
TEST_F(WpaTest, RouterInfoGivesUpAfterThreeRounds) {
  CannedWpaCli("scan_result", kScanResult);
  char bssid[18] = {0};
  int channel = 0, rssi = 0;
  Captured cap;
  EXPECT_EQ(Velmo_GetRouter_Info("-v", bssid, &channel, &rssi), -1);
  EXPECT_EQ(Velmo_GetRouter_Info(nullptr, bssid, &channel, &rssi), -1);
  cap.Stop();
  EXPECT_EQ(cap.out, "not find -v\nssid is NULL\n");
  EXPECT_EQ(ptest::Sleeps(), (std::vector<int>{4000, 1000, 4000, 1000, 4000}));
  EXPECT_EQ(Calls().size(), 6u);
  EXPECT_STREQ(bssid, "");
}

// A FAIL answer to add_network makes the start return −1 and must release the mutex. With "0" the
// same start returns 0.
TEST_F(WpaTest, StartFailsOnFailAnswerAndFreesTheLock) {
  CannedWpaCli("add_network", "FAIL\n");
  EXPECT_EQ(Velmo_StaMode_Start(), -1);
  ASSERT_EQ(pthread_mutex_trylock(&mutex), 0);
  pthread_mutex_unlock(&mutex);
  CannedWpaCli("add_network", "0\n");
  EXPECT_EQ(Velmo_StaMode_Start(), 0);
  // No control socket answers here, so each start polls for it in 50 ms
  // steps until its 2 s bound (the recorded sleeps do not sleep).
  const std::vector<int> sleeps = ptest::Sleeps();
  EXPECT_FALSE(sleeps.empty());
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](int ms) { return ms == 50; }));

  // The daemon starts in the background: wait for both of its records.
  const std::string daemon =
      "wpa_supplicant|-Dnl80211|-i|wlan0|-c|" + Conf() + "|-i|wlan0|-bbr0|-dddd";
  std::vector<std::string> calls;
  // Both starts launched the daemon in the background, so calls.log is polled every 10 ms for up
  // to 5 s until both records appear.
  corvel_test::WaitUntil(
      [&] {
        calls = Calls();
        return std::count(calls.begin(), calls.end(), daemon) == 2;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), daemon), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), WpaCliCall("add_network")), 2);

  // With no ctrl_interface in the file, the start refuses with −1.
  WriteFile(Conf(), kNetwork);
  Captured cap;
  EXPECT_EQ(Velmo_StaMode_Start(), -1) << "no control directory";
}

// The control directory name holds quotes, spaces and $(y). The printed rm command shows it
// single-quoted, with each ' written as '\'', so the shell sees one word. Only the wpa_supplicant
// entry is removed, keep survives, and the stop pauses once for 200 ms.
TEST_F(WpaTest, StopKillsAndRemovesTheControlSocketDirectory) {
  REQUIRE_SANDBOX();
  UseControlDir(Path("ctl 'x' $(y)"));
  mkdir((ctrlDir_ + "/wpa_supplicant").c_str(), 0755);
  WriteFile(ctrlDir_ + "/keep", "");
  Captured cap;
  EXPECT_EQ(Velmo_StaMode_Stop(), 0);
  cap.Stop();
  EXPECT_FALSE(corvel::platform::FileExists(ctrlDir_ + "/wpa_supplicant"));
  EXPECT_TRUE(corvel::platform::FileExists(ctrlDir_ + "/keep"));
  EXPECT_NE(cap.out.find("Velmo_StaMode_Stop cmd:busybox killall  wpa_supplicant\n"
                         "Velmo_StaMode_Stop cmd:busybox rm '" +
                         Path("ctl '\\''x'\\'' $(y)") + "'/wpa_supplicant -rf\n"),
            std::string::npos)
      << cap.out;
  EXPECT_EQ(ptest::Sleeps(), std::vector<int>{200});
}

// The request slots are read in order until the first all-zero one. Each found address gets its
// channel and BSSID in out at its slot, rssi stays 0, and unused entries are zeroed over the 0xee
// fill. The log follows listing order (2412 before 2437), not slot order.
TEST_F(WpaTest, ChannelsOfTheRequestedAddresses) {
  CannedWpaCli("scan_result", kScanResult);
  ScanRequest req;
  memset(&req, 0, sizeof req);
  const unsigned char a3[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x03},
                      a1[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01},
                      a2[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02};
  memcpy(req.macs[0], a3, 6);
  memcpy(req.macs[1], a1, 6);
  memcpy(req.macs[3], a2, 6);  // after an empty slot: not looked at
  _Wifi_Recv_Info out[14];
  memset(out, 0xee, sizeof out);
  Captured cap;
  EXPECT_EQ(Velmo_Get_WifiChannel(req, out), 0);
  cap.Stop();
  EXPECT_EQ(cap.out, "freq_num:2412 channel:1\nfreq_num:2437 channel:6\n");
  EXPECT_EQ(out[0].channel, 6);
  EXPECT_EQ(memcmp(out[0].bssid, a3, 6), 0);
  EXPECT_EQ(out[1].channel, 1);
  EXPECT_EQ(memcmp(out[1].bssid, a1, 6), 0);
  _Wifi_Recv_Info zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(out[0].rssi, 0);
  for (int i = 2; i < 14; ++i) EXPECT_EQ(memcmp(&out[i], &zero, sizeof zero), 0) << i;

  // With slot 0 empty the search stops at once, so a1 in slot 1 is never looked up and all 14
  // entries come back zero.
  memset(&req, 0, sizeof req);
  memcpy(req.macs[1], a1, 6);
  EXPECT_EQ(Velmo_Get_WifiChannel(req, out), 0);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(memcmp(&out[i], &zero, sizeof zero), 0) << i;
}

// Disconnect works on network id 0 only: first disable_network, then remove_network.
TEST_F(WpaTest, DisconnectDropsNetworkZero) {
  EXPECT_EQ(Velmo_Wifi_DisConnect(), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{WpaCliCall("disable_network|0"),
                                               WpaCliCall("remove_network|0")}));
}

}  // namespace
