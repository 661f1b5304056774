// The pure parsers of scan listings, STATUS replies and configuration files,
// by table.
#include "platform/parse.h"

#include <gtest/gtest.h>

namespace {

using namespace corvel::platform;

// Each row gives a text, an inclusive range, and whether the parse should succeed with which
// value. A leading '+' is accepted. Text past int but inside long ("2147483648" with a 100000
// bound) is refused, and so is text past long (the 26-digit rows), rather than wrapping. Blanks on
// either side, a bare sign, trailing letters and a hex prefix are all refused.
TEST(Parse, RangedIntegersNeverWrap) {
  const struct {
    const char* text;
    long lo, hi;
    bool ok;
    int value;
  } cases[] = {
      {"6", 0, 255, true, 6},
      {"-45", -1000, 1000, true, -45},
      {"+7", 0, 9, true, 7},
      {"255", 0, 255, true, 255},
      {"256", 0, 255, false, 0},
      {"-1", 0, 255, false, 0},
      {"2147483648", 1, 100000, false, 0},
      {"99999999999", 0, 255, false, 0},
      {"99999999999999999999999999", 0, 255, false, 0},
      {"-99999999999999999999999999", -1000, 1000, false, 0},
      {"", 0, 9, false, 0},
      {"-", 0, 9, false, 0},
      {" 6", 0, 9, false, 0},
      {"6 ", 0, 9, false, 0},
      {"6x", 0, 9, false, 0},
      {"0x6", 0, 9, false, 0},
  };
  for (const auto& c : cases) {
    // The sentinel shows whether a refused parse touched the output: on failure out must still
    // read 12345.
    int out = 12345;
    EXPECT_EQ(ParseRangedInt(c.text, c.lo, c.hi, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 12345) << c.text;
  }
}

TEST(Parse, ChannelsOfBothBands) {
  // The expected values follow the bands. On 2.4 GHz, channels step 5 MHz from 2407: 2412 gives 1
  // and 2472 gives 13. 2484 is channel 14. On 5 GHz the channel is (MHz − 5000) / 5: 5180 gives 36
  // and 5885 gives 177. Off-grid values (2418, 5183), 2407 itself, 2477, the 4999 gap, zero,
  // negatives and INT_MAX all give 0.
  const struct {
    long mhz;
    int channel;
  } cases[] = {{2412, 1},   {2437, 6},   {2472, 13},  {2484, 14}, {5180, 36},     {5200, 40},
               {5745, 149}, {5825, 165}, {5885, 177}, {2407, 0},  {2417 + 1, 0},  {2477, 0},
               {4999, 0},   {5183, 0},   {0, 0},      {-2412, 0}, {2147483647, 0}};
  for (const auto& c : cases) EXPECT_EQ(ChannelOfFrequency(c.mhz), c.channel) << c.mhz;
}

TEST(Parse, ScanResultLines) {
  // Five tab-separated columns are required. The last column takes the rest of the line, so a tab
  // inside the name stays in ssid. Mixed-case hex in the BSSID is kept as written. 5180 MHz yields
  // channel 36.
  ScanLine line;
  ASSERT_TRUE(ParseScanResultLine(
      "02:0a:ff:00:1B:c3\t5180\t-51\t[WPA2-PSK-CCMP][ESS]\tname\twith tab", &line));
  EXPECT_EQ(line.bssid, "02:0a:ff:00:1B:c3");
  EXPECT_EQ(line.frequency, 5180);
  EXPECT_EQ(line.channel, 36);
  EXPECT_EQ(line.signal, -51);
  EXPECT_EQ(line.flags, "[WPA2-PSK-CCMP][ESS]");
  EXPECT_EQ(line.ssid, "name\twith tab");
  // A trailing tab with nothing after it still counts as five columns and yields an empty ssid.
  ASSERT_TRUE(ParseScanResultLine("02:0a:ff:00:1b:c3\t2484\t-90\t[ESS]\t", &line))
      << "hidden: empty name";
  EXPECT_EQ(line.ssid, "");

  // Each rejected line fails at a different point. They cover the header, a missing column, BSSID
  // length, separators and hex digits, spaces instead of tabs, a frequency past int or with no
  // channel, a signal past int or empty, and the empty line.
  const char* const rejected[] = {
      "bssid / frequency / signal level / flags / ssid",
      "02:0a:ff:00:1b:c3\t2412\t-51\t[ESS]",              // four columns
      "02:0a:ff:00:1b:c\t2412\t-51\t[ESS]\tx",            // short BSSID
      "02:0a:ff:00:1b:c3:\t2412\t-51\t[ESS]\tx",          // long BSSID
      "02-0a-ff-00-1b-c3\t2412\t-51\t[ESS]\tx",           // wrong separators
      "0g:0a:ff:00:1b:c3\t2412\t-51\t[ESS]\tx",           // not hex
      "02:0a:ff:00:1b:c3 2412 -51 [ESS] x",               // not tab separated
      "02:0a:ff:00:1b:c3\t2147483648\t-51\t[ESS]\tx",     // frequency overflow
      "02:0a:ff:00:1b:c3\t554\t-51\t[ESS]\tx",            // no channel
      "02:0a:ff:00:1b:c3\t2412\t-99999999999\t[ESS]\tx",  // signal overflow
      "02:0a:ff:00:1b:c3\t2412\t\t[ESS]\tx",              // no signal
      "",
  };
  for (const char* text : rejected) EXPECT_FALSE(ParseScanResultLine(text, &line)) << text;
}

TEST(Parse, NetworkSearchIsExactAndTakesTheStrongest) {
  const std::string listing =
      "bssid / frequency / signal level / flags / ssid\r\n"
      "aa:bb:cc:dd:ee:01\t2412\t-70\t[ESS]\tHome\r\n"
      "aa:bb:cc:dd:ee:02\t2437\t-40\t[ESS]\tHome-free-wifi\n"
      "aa:bb:cc:dd:ee:03\t2462\t-60\t[ESS]\tHome\n"
      "aa:bb:cc:dd:ee:04\t2412\t-60\t[ESS]\tHome\n"
      "aa:bb:cc:dd:ee:05\t2412\t-10\t[ESS]\t\n"
      "aa:bb:cc:dd:ee:06\t2412\t-30\t[ESS]\tcaf\\xc3\\xa9 \\\"x\\\"\\\\\n";
  const struct {
    std::string ssid;
    const char* bssid;
  } cases[] = {
      {"Home", "aa:bb:cc:dd:ee:04"},  // -60 twice: the later one
      {"Home-free-wifi", "aa:bb:cc:dd:ee:02"},
      {"caf\xc3\xa9 \"x\"\\", "aa:bb:cc:dd:ee:06"},
      {"", nullptr},
      {".", nullptr},
      {"ESS", nullptr},
      {"home", nullptr},
      {"Home ", nullptr},
      {"ssid", nullptr},
  };
  for (const auto& c : cases) {
    ScanLine found;
    EXPECT_EQ(FindNetworkInScan(listing, c.ssid, &found), c.bssid != nullptr) << c.ssid;
    if (c.bssid != nullptr) {
      EXPECT_EQ(found.bssid, c.bssid) << c.ssid;
    }
  }
  // Control bytes become printable escapes. ESC becomes \e, and newline, CR and tab use their
  // usual letters. Other bytes below space and DEL become \xNN in lower-case hex.
  EXPECT_EQ(EscapeSsid(std::string("a\033\n\r\t\x01\x7f", 7)), "a\\e\\n\\r\\t\\x01\\x7f");
}

TEST(Parse, StatusStateFromItsOwnLine) {
  // The codes are: COMPLETED 0, INTERFACE_DISABLED −1, INACTIVE −2, DISCONNECTED −3, and −4 for
  // anything else, including no state line. Only a line that starts with "wpa_state=" counts, and
  // its whole value must match. So "COMPLETEDX" and "xwpa_state=" give −4, and an ssid value
  // spelling a state line is ignored. CRLF and a missing final newline are accepted.
  const struct {
    const char* reply;
    int code;
  } cases[] = {
      {"bssid=02:00:00:00:00:01\nfreq=2437\nssid=n\nwpa_state=COMPLETED\nip_address=1.2.3.4\n", 0},
      {"wpa_state=COMPLETED\r\n", 0},
      {"wpa_state=INTERFACE_DISABLED\n", -1},
      {"wpa_state=INACTIVE\n", -2},
      {"wpa_state=DISCONNECTED", -3},
      {"wpa_state=SCANNING\n", -4},
      {"wpa_state=COMPLETEDX\n", -4},
      {"ssid=wpa_state=COMPLETED\nwpa_state=DISCONNECTED\n", -3},
      {"ssid=COMPLETED\nwpa_state=ASSOCIATING\n", -4},
      {"xwpa_state=COMPLETED\n", -4},
      {"", -4},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusStateCode(c.reply), c.code) << c.reply;
}

TEST(Parse, ConfigValuesAndTheControlDirectory) {
  // A key matches only at a line start, after leading blanks, with '=' directly after it.
  // Commented lines, keys inside longer keys (ht_channel), keys mid-line and "channel =" do not
  // match. The value runs to the line end with any CR dropped, and it may contain '=' or be empty.
  const struct {
    const char* text;
    const char* key;
    const char* value;  // nullptr: not found
  } values[] = {
      {"#channel=1\nchannel=6\n", "channel", "6"},
      {"ht_channel=3\nchannel=6\r\n", "channel", "6"},
      {"  ctrl_interface=/run/w\n", "ctrl_interface", "/run/w"},
      {"\t# ctrl_interface=/a\nx=1 ctrl_interface=/b\n", "ctrl_interface", nullptr},
      {"channel =6\nchannel6\n", "channel", nullptr},
      {"ssid=a=b\n", "ssid", "a=b"},
      {"key=\n", "key", ""},
      {"", "key", nullptr},
  };
  for (const auto& c : values) {
    // "unset" would show through if a successful lookup failed to write the value.
    std::string value = "unset";
    EXPECT_EQ(FindConfigValue(c.text, c.key, &value), c.value != nullptr) << c.text;
    if (c.value != nullptr) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }

  // Both a bare path and the DIR=path form followed by other fields are accepted. Trailing blanks
  // are dropped. An empty directory is refused, and a path over the given limit is refused rather
  // than truncated.
  const struct {
    const char* value;
    const char* dir;
  } dirs[] = {
      {"/var/run/wpa_supplicant", "/var/run/wpa_supplicant"},
      {"DIR=/var/run/wpa_supplicant GROUP=netdev", "/var/run/wpa_supplicant"},
      {"DIR=/run/w", "/run/w"},
      {"/run/w  ", "/run/w"},
      {"DIR= GROUP=x", nullptr},
      {"", nullptr},
      {"/0123456789/0123456789/0123456789/0123456789/", nullptr},  // 46 > 40
  };
  for (const auto& c : dirs) {
    std::string dir = "unset";
    EXPECT_EQ(ControlDirOfValue(c.value, 40, &dir), c.dir != nullptr) << c.value;
    if (c.dir != nullptr) {
      EXPECT_EQ(dir, c.dir) << c.value;
    }
  }
}

TEST(Parse, HostapdFieldsAsHostapdReadsThem) {
  // For repeated keys the last usable line wins. ssid ends as "n=1 x", with the CR dropped and '='
  // kept. channel skips the overflowing and the negative value and keeps 11. Commented lines are
  // ignored, so htCapab stays false. An ignore_broadcast_ssid past 32 bits is refused, leaving
  // hasHidden false.
  const HostapdFields f = ReadHostapdFields(
      "ssid=first\n#ssid=comment\nssid=n=1 x\r\nwpa_passphrase=p=q\n#ht_capab=[HT40+]\n"
      "channel=99999999999\nchannel=11\nchannel=-3\nwpa=0\nignore_broadcast_ssid=4294967297\n");
  EXPECT_TRUE(f.hasSsid);
  EXPECT_EQ(f.ssid, "n=1 x");
  EXPECT_EQ(f.passphrase, "p=q");
  EXPECT_TRUE(f.hasChannel);
  EXPECT_EQ(f.channel, 11);
  EXPECT_EQ(f.wpa, 0);
  EXPECT_FALSE(f.hasHidden);
  EXPECT_FALSE(f.htCapab);

  // A value with trailing junk ("2x") still sets hasWpa with a nonzero wpa. An empty channel value
  // leaves hasChannel false. An uncommented ht_capab line sets htCapab.
  const HostapdFields g = ReadHostapdFields("ht_capab=[HT40-]\nwpa=2x\nchannel=\n");
  EXPECT_TRUE(g.htCapab);
  EXPECT_TRUE(g.hasWpa);
  EXPECT_NE(g.wpa, 0);
  EXPECT_FALSE(g.hasChannel);
  EXPECT_FALSE(g.hasSsid);
}

}  // namespace
