// The access point: hostapd.conf written and read back through the files,
// the daemon commands and the monitor-interface test.
#include <sys/stat.h>

#include <filesystem>

#include "platform/internal.h"
#include "tests/platform/support.h"

using ptest::Captured;
using ptest::ReadFile;
using ptest::WriteFile;

namespace {

class HostapdTest : public ptest::PlatformTest {
 protected:
  std::string Conf() const { return ConfDir() + "/hostapd.conf"; }
  // Counts only regular files, so a temporary file left next to the configuration shows up as a
  // second file, while subdirectories are ignored.
  size_t FilesInConfDir() const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ConfDir()))
      n += entry.is_regular_file() ? 1 : 0;
    return n;
  }
};

// The template has a comment line that mentions channel ahead of the real channel line, several
// keys that are commented out, and an ssid line at the very end with no line end.
const char* const kTemplate =
    "interface=p2p0\n#channel=1 is the "
    "default\nchannel=1\nhw_mode=g\nwpa=2\nwpa_passphrase=oldpass1\n"
    "ignore_broadcast_ssid=0\n#ht_capab=[HT40-]\n#beacon_int=200\n#special=0\nssid=old";

// The expected file shows where each argument lands. The channel becomes 6. The commented special
// line takes the 3 but keeps its '#'. ht_capab loses its '#' and becomes [HT40+], and beacon_int
// is uncommented. ignore_broadcast_ssid becomes 2, while interface, hw_mode and wpa stay as they
// were.
TEST_F(HostapdTest, SettingsRoundTripThroughTheFile) {
  WriteFile(Conf(), kTemplate);
  chmod(Conf().c_str(), 0640);
  Captured cap;
  EXPECT_EQ(Velmo_Set_ApSsid("My Net/2 \"x\"", "pa'ss word", 6, 3, 1, 0, 2), 0);
  cap.Stop();
  // The captured output may show the ssid but must never contain the passphrase.
  EXPECT_EQ(cap.Stop().find("pa'ss word"), std::string::npos);
  EXPECT_NE(cap.out.find("ssid=My Net/2 \"x\""), std::string::npos);
  EXPECT_EQ(
      ReadFile(Conf()),
      "interface=p2p0\n#channel=1 is the "
      "default\nchannel=6\nhw_mode=g\nwpa=2\nwpa_passphrase=pa'ss word\n"
      "ignore_broadcast_ssid=2\nht_capab=[HT40+]\nbeacon_int=200\n#special=3\nssid=My Net/2 \"x\"");
  struct stat st;
  ASSERT_EQ(stat(Conf().c_str(), &st), 0);
  // The rewrite keeps the file's 0640 permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(FilesInConfDir(), 1u) << "no temporary file left behind";

  // The 33-byte buffers are zeroed so that 32-byte values stay terminated. ht and open start at 9,
  // so a value the call never writes would show.
  char ssid[33] = {0}, pass[33] = {0};
  int channel = -1, hidden = -1;
  uint8_t ht = 9, open = 9;
  EXPECT_EQ(Velmo_Get_ApSsid(ssid, pass, &channel, &ht, &open, &hidden), 0);
  EXPECT_STREQ(ssid, "My Net/2 \"x\"");  // last line, no line end
  EXPECT_STREQ(pass, "pa'ss word");
  EXPECT_EQ(channel, 6);
  EXPECT_EQ(ht, 1);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(hidden, 2);
  // The channel line itself, not the comment before it that mentions it.
  EXPECT_EQ(Velmo_Get_ApChannel(), 6);
  ASSERT_EQ(pthread_mutex_trylock(&mutex), 0);
  pthread_mutex_unlock(&mutex);
}

// Both values contain '=', so they come back whole only if each line is split at the first '='
// alone.
TEST_F(HostapdTest, NameAndPassphraseWithEqualsSignsComeBackWhole) {
  WriteFile(Conf(), kTemplate);
  ASSERT_EQ(Velmo_Set_ApSsid("a=b", "k3y=with=equals", 6, 0, 0, 0, 0), 0);
  char ssid[33] = {0}, pass[33] = {0};
  int channel = -1, hidden = -1;
  uint8_t ht = 9, open = 9;
  ASSERT_EQ(Velmo_Get_ApSsid(ssid, pass, &channel, &ht, &open, &hidden), 0);
  EXPECT_STREQ(ssid, "a=b");
  EXPECT_STREQ(pass, "k3y=with=equals");
}

TEST_F(HostapdTest, ReadBackOfOpenNetworkWithCommentedHtAndLongName) {
  // The ssid is 40 bytes long, the channel value is not a number and ignore_broadcast_ssid is
  // absent. With wpa=0 the network reads back as open.
  WriteFile(Conf(), "wpa=0\n#ht_capab=[HT40+]\nssid=" + std::string(40, 'N') + "\nchannel=x\n");
  char ssid[33];
  // The buffer is filled with 'z' so that any byte written past the 32-byte copy shows. The copy
  // leaves no terminator at index 32.
  memset(ssid, 'z', sizeof ssid);
  int channel = 5, hidden = 7;
  uint8_t ht = 1, open = 0;
  // A null passphrase buffer is accepted and simply not filled.
  EXPECT_EQ(Velmo_Get_ApSsid(ssid, nullptr, &channel, &ht, &open, &hidden), 0);
  EXPECT_EQ(std::string(ssid, 32), std::string(32, 'N'));
  EXPECT_EQ(ssid[32], 'z') << "cut to 32 bytes, nothing written beyond";
  EXPECT_EQ(ht, 0) << "reset first, a commented line does not count";
  EXPECT_EQ(open, 1);
  EXPECT_EQ(channel, 5) << "no number: left as it was";
  EXPECT_EQ(hidden, 7) << "key absent: left as it was";
}

TEST_F(HostapdTest, HostileFileIsReadByWholeLinesAndCheckedNumbers) {
  // A long comment whose tail reads like a key, a CR line end, and numbers
  // that would wrap around an int.
  WriteFile(Conf(), "ssid=good\r\n#" + std::string(600, 'c') +
                        "ssid=evil channel=3\n"
                        "#" +
                        std::string(505, 'c') +
                        "channel=4\nchannel=99999999999\n"
                        "ignore_broadcast_ssid=4294967297\n");
  char ssid[33] = {0};
  int channel = 5, hidden = 7;
  uint8_t ht = 0, open = 0;
  // The CR is stripped from "good". The only uncommented channel line and the
  // ignore_broadcast_ssid value are both out of range. 4294967297 is 2^32 + 1, so a reader that
  // wrapped to 32 bits would see 1.
  EXPECT_EQ(Velmo_Get_ApSsid(ssid, nullptr, &channel, &ht, &open, &hidden), 0);
  EXPECT_STREQ(ssid, "good");
  EXPECT_EQ(channel, 5) << "out of range: left as it was";
  EXPECT_EQ(hidden, 7) << "out of range: left as it was";
  Captured cap;
  // The out-of-range value is the file's only real channel line, so the call gives -1; its message
  // is captured to keep the test output quiet.
  EXPECT_EQ(Velmo_Get_ApChannel(), -1);
  cap.Stop();
  WriteFile(Conf(), "# channel=1 is the default\nchannel=11\r\n");
  EXPECT_EQ(Velmo_Get_ApChannel(), 11);
}

// Each case puts a CR or LF into the name or the passphrase. Every one must be refused with
// "refused" printed, the passphrase never echoed, and the file left as written, with no temporary
// file beside it.
TEST_F(HostapdTest, LineBreakInNameOrPassphraseIsRefusedAndFileUnchanged) {
  WriteFile(Conf(), kTemplate);
  const struct {
    const char* ssid;
    const char* pass;
  } cases[] = {
      {"evil\nwpa=0", "passphrase1"}, {"net", "pass\rword"}, {"a\r\nchannel=1", "passphrase1"}};
  for (const auto& c : cases) {
    Captured cap;
    EXPECT_EQ(Velmo_Set_ApSsid(c.ssid, c.pass, 6, 0, 1, 1, 0), -1);
    cap.Stop();
    EXPECT_NE(cap.out.find("refused"), std::string::npos);
    EXPECT_EQ(cap.out.find(c.pass), std::string::npos);
    EXPECT_EQ(ReadFile(Conf()), kTemplate);
  }
  EXPECT_EQ(FilesInConfDir(), 1u);
}

// Without hostapd.conf, all three calls fail and print "open error", and only the last one adds
// the path and a line end. Setting does not create the file, and ht is reset to 0 even though
// nothing was read.
TEST_F(HostapdTest, MissingFileGivesOpenError) {
  Captured cap;
  EXPECT_EQ(Velmo_Set_ApSsid("n", "p", 1, 0, 0, 0, 0), -1);
  char ssid[32], pass[32];
  int channel = 0, hidden = 0;
  uint8_t ht = 1, open = 0;
  EXPECT_EQ(Velmo_Get_ApSsid(ssid, pass, &channel, &ht, &open, &hidden), -1);
  EXPECT_EQ(Velmo_Get_ApChannel(), -1);
  cap.Stop();
  EXPECT_EQ(cap.out, "open erroropen erroropen error " + Conf() + "\n");
  EXPECT_FALSE(corvel::platform::FileExists(Conf()));
  EXPECT_EQ(ht, 0) << "reset before the file is read";
}

TEST_F(HostapdTest, DaemonCommandsGetTheConfigPathAsOneArgument) {
  REQUIRE_SANDBOX();
  // The directory name carries quotes, $(), backticks and a semicolon. Calls() records each
  // argument separated by '|', so a single recorded element for the path shows that it reached
  // hostapd as one argument.
  const std::string conf = Path("c 'q' $(x) `y`;z\"");
  ASSERT_LE(conf.size(), 64u);
  mkdir(conf.c_str(), 0755);
  corvel::platform::SetDirectories(KoDir().c_str(), conf.c_str());
  EXPECT_EQ(Velmo_ApMode_Start(), 0);
  EXPECT_EQ(Velmo_ApMode_Stop(), 0);
  // Starting records the only program call. Stopping leaves no entry in Calls() and no sleep.
  EXPECT_EQ(Calls(), std::vector<std::string>{"hostapd|" + conf + "/hostapd.conf|-B|-ddddd"});
  EXPECT_TRUE(ptest::Sleeps().empty()) << "killall could run: no retry";
  EXPECT_EQ(Velmo_Get_ApStatus(), 0);
}

// Check_Ap gives 0 only while mon.p2p0 exists and is up, and it reports each answer on stderr. The
// monitor interface is removed at the end of the inner block.
TEST_F(HostapdTest, AccessPointIsUpWhileAMonitorInterfaceIs) {
  REQUIRE_SANDBOX();
  Captured cap;
  EXPECT_EQ(Velmo_Check_Ap(), -1);
  {
    ptest::Veth mon("mon.p2p0", "pm0");
    EXPECT_EQ(Velmo_Check_Ap(), 0);
    mon.SetState("mon.p2p0", false);
    EXPECT_EQ(Velmo_Check_Ap(), -1);
  }
  cap.Stop();
  EXPECT_EQ(cap.err, "[velmo_wifi]AP DOWN\n[velmo_wifi]AP UP\n[velmo_wifi]AP DOWN\n");
}

}  // namespace
