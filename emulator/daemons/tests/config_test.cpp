// Configuration readers and control-interface formatting of the emulated
// daemons (no privileges needed).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "emu_util.h"
#include "hostapd_config.h"
#include "supplicant.h"
#include "wpa_config.h"

namespace corvel_emu {
namespace {

// The passphrase that the template files carry. Each test that sees error text checks that this
// string never appears in it, so parser messages must not echo key material.
const char* const kSecret = "S3cretPass";

// A hostapd.conf shaped like the kit's template, with one line replaced.
std::string hostapdConf(const std::string& key, const std::string& line) {
  // Template lines. Commented keys such as "#ht_capab" can be matched by passing the key with its
  // leading '#', so a case can turn a commented line into an active setting.
  const char* base[] = {"interface=p2p0",
                        "driver=nl80211",
                        "ctrl_interface=/var/run/hostapd",
                        "ssid=Kit Net",
                        "hw_mode=g",
                        "channel=6",
                        "#ht_capab=[HT40+]",
                        "#beacon_int=200",
                        "ignore_broadcast_ssid=0",
                        "wpa=2",
                        "wpa_passphrase=S3cretPass",
                        "wpa_key_mgmt=WPA-PSK",
                        "rsn_pairwise=CCMP",
                        "#special=0"};
  std::string out = "# kit access point\n";
  bool replaced = false;
  for (const char* l : base) {
    std::string s = l;
    // A line matches when it starts with the key followed by '='. The '=' is part of the
    // comparison, so the key "wpa" matches "wpa=2" but not "wpa_passphrase=S3cretPass".
    if (!key.empty() && s.compare(0, key.size() + 1, key + "=") == 0) {
      // An empty replacement drops the matched line, which is how a case removes a required key
      // such as interface or wpa_passphrase.
      if (!line.empty()) out += line + "\n";
      replaced = true;
    } else {
      out += s + "\n";
    }
  }
  // When no template line matched (an empty or unknown key), the line is appended at the end
  // instead of being substituted.
  if (!replaced && !line.empty()) out += line + "\n";
  return out;
}

// Each case swaps one template line and states whether the parser must accept the result. The
// passphrase cases bracket the accepted range: 7 and 64 characters fail, while 8 and 63 pass.
TEST(HostapdConfig, AcceptsAndRejectsLikeHostapd) {
  struct Case {
    const char* key;
    std::string line;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"wpa_passphrase", "wpa_passphrase=" + std::string(7, 'p'), false},
      {"wpa_passphrase", "wpa_passphrase=" + std::string(8, 'p'), true},
      {"wpa_passphrase", "wpa_passphrase=" + std::string(63, 'p'), true},
      {"wpa_passphrase", "wpa_passphrase=" + std::string(64, 'p'), false},
      {"wpa_passphrase", "", false},  // WPA2 without a key
      {"channel", "channel=14", true},
      {"channel", "channel=15", false},
      {"channel", "channel=36", false},  // 5 GHz channel with hw_mode=g
      {"channel", "channel=x", false},
      {"hw_mode", "hw_mode=z", false},
      {"interface", "", false},
      {"ssid", "ssid=", false},
      {"ssid", "ssid=" + std::string(33, 's'), false},
      {"ssid", "ssid=" + std::string(32, 's'), true},
      {"ignore_broadcast_ssid", "ignore_broadcast_ssid=3", false},
      {"#beacon_int", "beacon_int=10", false},
      {"#ht_capab", "ht_capab=[HT40-]", true},
      {"#ht_capab", "ht_capab=HT40", false},
      {"", "no_such_key=1", false},
      {"", "just words", false},
  };
  for (const Case& c : cases) {
    HostapdConfigResult r = parseHostapdConfig(hostapdConf(c.key, c.line));
    EXPECT_EQ(r.ok, c.ok) << c.line;
    // Errors are checked for every case, accepted or not, so no reported message may contain the
    // passphrase.
    for (const std::string& e : r.errors) EXPECT_EQ(e.find(kSecret), std::string::npos);
  }
}

TEST(HostapdConfig, FiveGhzChannelsNeedHwModeA) {
  // Only the listed 5 GHz channels pass with mode 'a'. Odd or out-of-range numbers such as 37, 50
  // and 166 fail, as do 2.4 GHz channels.
  for (int ch : {36, 38, 40, 42, 44, 48, 149, 165}) EXPECT_TRUE(channelValidForMode('a', ch)) << ch;
  for (int ch : {0, 6, 14, 37, 50, 166}) EXPECT_FALSE(channelValidForMode('a', ch)) << ch;
  std::string text = hostapdConf("hw_mode", "hw_mode=a");
  // Changing only hw_mode leaves the template's channel 6, which mode 'a' rejects.
  EXPECT_FALSE(parseHostapdConfig(text).ok);  // channel 6 in 5 GHz
  text = hostapdConf("channel", "channel=38");
  // Nine characters is the length of "hw_mode=g", so the whole setting is overwritten. Together
  // with channel 38 this makes a valid 5 GHz file.
  text.replace(text.find("hw_mode=g"), 9, "hw_mode=a");
  EXPECT_TRUE(parseHostapdConfig(text).ok);
}

TEST(HostapdConfig, ReadsTheSettingsServed) {
  // The appended ignore_broadcast_ssid=2 follows the template's own "=0" line, and the expected
  // value 2 requires the later line to win.
  std::string text = hostapdConf("ssid", "ssid= a \"quoted\" /name") + "ignore_broadcast_ssid=2\n";
  // Five characters covers exactly "wpa=2". The passphrase is still expected to be read although
  // WPA is off.
  text.replace(text.find("wpa=2"), 5, "wpa=0");
  HostapdConfigResult r = parseHostapdConfig(text);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.interface, "p2p0");
  EXPECT_EQ(r.config.ssid, " a \"quoted\" /name");  // raw, as the library writes it
  EXPECT_EQ(r.config.channel, 6);
  EXPECT_EQ(r.config.hwMode, 'g');
  EXPECT_EQ(r.config.wpa, 0);
  EXPECT_EQ(r.config.passphrase, kSecret);
  EXPECT_EQ(r.config.ignoreBroadcastSsid, 2);
  EXPECT_TRUE(r.config.htCapab.empty());  // "#ht_capab=" is a comment
}

TEST(WpaConfig, ReadsNetworkBlocksAndControlDirectory) {
  // The first block has a quoted SSID with escaped quotes, which must be kept with their
  // backslashes. The second has a hex SSID and a comment after a value.
  WpaConfigResult r = parseWpaConfig(
      "ctrl_interface=/var/run/wpa_supplicant\n"
      "update_config=1\n"
      "network={\n"
      "\tssid=\"Kit #1 \\\"x\\\"\"\n"
      "\tpsk=\"S3cretPass\"\n"
      "\t#key_mgmt=NONE\n"
      "}\n"
      "network={\n"
      "  ssid=4b6974\n"
      "  #psk=\n"
      "  key_mgmt=NONE   # open\n"
      "  scan_ssid=1\n"
      "}\n");
  // On failure the first error is printed, so the reason shows in the test log.
  ASSERT_TRUE(r.ok) << (r.errors.empty() ? "" : r.errors.front());
  EXPECT_EQ(r.config.ctrlInterface, "/var/run/wpa_supplicant");
  ASSERT_EQ(r.config.networks.size(), 2u);
  const WpaNetwork& a = r.config.networks[0];
  // Network ids follow block order from 0, so the second block gets 1.
  EXPECT_EQ(a.id, 0);
  EXPECT_EQ(a.ssid, "Kit #1 \\\"x\\\"");
  EXPECT_EQ(a.passphrase, kSecret);
  EXPECT_FALSE(a.open());
  const WpaNetwork& b = r.config.networks[1];
  EXPECT_EQ(b.id, 1);
  EXPECT_EQ(b.ssid, "Kit");
  EXPECT_TRUE(b.open());
  EXPECT_FALSE(b.hasKey());
  EXPECT_TRUE(b.scanSsid);

  // In the "DIR=... GROUP=..." form only the directory is kept.
  r = parseWpaConfig("ctrl_interface=DIR=/run/wpa GROUP=netdev\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.ctrlInterface, "/run/wpa");
}

TEST(WpaConfig, RejectsWhatWpaSupplicantRejects) {
  // Each bad tail completes this opened block in one wrong way.
  const std::string head = "ctrl_interface=/tmp/x\nnetwork={\n";
  const char* bad[] = {
      "psk=\"short7c\"\n}\n",   // 7 characters
      "psk=\"S3cretPass\n}\n",  // unterminated quote
      "psk=\""
      "0123456789012345678901234567890123456789012345678901234567890123"
      "\"\n}\n",
      "ssid=\"x\"\n",         // block not closed
      "ssid=notquoted\n}\n",  // neither quoted nor hex
      "key_mgmt=BOGUS\n}\n",
      "colour=blue\n}\n",
  };
  for (const char* tail : bad) {
    WpaConfigResult r = parseWpaConfig(head + tail);
    EXPECT_FALSE(r.ok) << tail;
    for (const std::string& e : r.errors) EXPECT_EQ(e.find(kSecret), std::string::npos);
  }
  EXPECT_FALSE(parseWpaConfig("no_such_global=1\n").ok);
  // Exactly eight characters is the shortest accepted passphrase.
  EXPECT_TRUE(parseWpaConfig(head + "psk=\"12345678\"\n}\n").ok);
}

// The real wpa_supplicant reads its configuration before it looks at the
// interface, so its verdict on a file is seen even without one.
TEST(WpaConfig, AgreesWithTheRealParser) {
  // The comparison only runs where the real binary is installed and executable.
  const char* real = "/usr/sbin/wpa_supplicant";
  if (::access(real, X_OK) != 0) GTEST_SKIP() << "no real wpa_supplicant";
  // mkstemp replaces the X's and creates the file; only its name is needed, so the descriptor is
  // closed at once.
  char path[] = "/tmp/corvel-wpa-conf-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The control directory does not exist, so the real daemon cannot get past startup; only its
  // configuration verdict is compared.
  const std::string head = "ctrl_interface=/tmp/corvel-no-such-dir\n";
  const char* blocks[] = {
      "update_config=1\nnetwork={\nssid=\"Kit A\"\n#psk=\nkey_mgmt=NONE\nscan_ssid=1\n}\n",
      "network={\n#ssid=\n#psk=\nkey_mgmt=NONE\n}\n",
      "network={\nssid=\"a \"q\" /b\"\npsk=\"S3cretPass\"\n#key_mgmt=NONE\n}\n",
      "network={\nssid=\"a\"\npsk=\"short7c\"\n}\n",
      "network={\nssid=\"a\"\npsk=\""
      "0123456789012345678901234567890123456789012345678901234567890123"
      "\"\n}\n",
      "network={\nssid=\"a\"\npsk="
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
      "\n}\n",
      "network={\nssid=4b6974\n}\n",
      "network={\nssid=nothex\n}\n",
      "network={\n  ssid=\"a\" # comment\n}\n",
      "network={\nssid=\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n}\n",
      "network={\nssid=\"\"\n}\n",
      "network={\nssid=\"a\"\n",
      "network={\n  ssid\n}\n",
      "network={\nkey_mgmt=BOGUS\n}\n",
      "network={\ncolour=blue\n}\n",
      "colour=blue\n",
  };
  for (const char* block : blocks) {
    std::string text = head + block;
    // The files may hold a passphrase, so they are written owner-only.
    ASSERT_TRUE(writeFileAtomic(path, text, 0600));
    std::string out;
    // The exit status is ignored because the real daemon fails anyway without the interface. Only
    // the parse-failure message decides acceptance.
    runCommand({real, "-Dwired", "-i", "corvelnone0", "-c", path}, &out);
    bool realAccepts = out.find("Failed to read or parse configuration") == std::string::npos;
    EXPECT_EQ(parseWpaConfig(text).ok, realAccepts) << text << "\n" << out;
  }
  ::unlink(path);
}

TEST(ControlFormat, ScanResultLinesAsWpaCliShowsThem) {
  ScanEntry e;
  // Channel 6 becomes 2407 + 5 × 6 = 2437 MHz. The BSSID is printed in lower case, and the WPA
  // flag of 1 gives "[WPA2-PSK-CCMP][ESS]".
  ASSERT_TRUE(parseBssLine("BSS 02:AA:00:00:00:01 6 -45 1 0 4b6974204e6574 -", e));
  EXPECT_EQ(formatScanResult(e), "02:aa:00:00:00:01\t2437\t-45\t[WPA2-PSK-CCMP][ESS]\tKit Net\n");
  // Channel 14 is the 2.4 GHz exception at 2484 MHz. A "-" SSID field and a WPA flag of 0 give an
  // empty name column and just "[ESS]".
  ASSERT_TRUE(parseBssLine("BSS 02:00:00:00:00:02 14 -80 0 0 - -", e));
  EXPECT_EQ(formatScanResult(e), "02:00:00:00:00:02\t2484\t-80\t[ESS]\t\n");
  // With the hidden flag set, the name column is empty although the air reported an SSID. Channel
  // 36 becomes 5000 + 5 × 36 = 5180 MHz.
  ASSERT_TRUE(parseBssLine("BSS 02:00:00:00:00:03 36 -60 1 1 4b6974 -", e));
  EXPECT_EQ(formatScanResult(e),
            "02:00:00:00:00:03\t5180\t-60\t[WPA2-PSK-CCMP][ESS]\t\n");  // hidden
  EXPECT_FALSE(parseBssLine("STA 02:00:00:00:00:03 -60", e));
  // The length 8 is passed explicitly so the 0x01 byte is kept. The tab prints as \t, while 0x01
  // prints as \x01.
  EXPECT_EQ(escapeSsid(std::string("a\"b\\c\td\x01", 8)), "a\\\"b\\\\c\\td\\x01");
}

}  // namespace
}  // namespace corvel_emu
