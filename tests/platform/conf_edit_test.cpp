// The edit tables of hostapd.conf and wpa_supplicant.conf, byte for byte.
#include "platform/conf_edit.h"

#include <gtest/gtest.h>

namespace {

using corvel::platform::ApSettings;
using corvel::platform::EditHostapdConf;
using corvel::platform::EditResult;
using corvel::platform::EditWpaSupplicantConf;
using corvel::platform::StaSettings;

// The 2.4 GHz input has ht_capab, beacon_int and special commented out. With HT on, the first row
// uncomments the first two. In every row #special keeps its mark and only its value changes, for
// example #special=5 in the open-network row.
const char* const kHtOff =
    "interface=p2p0\n"
    "ssid=old name\n"
    "hw_mode=g\n"
    "channel=1\n"
    "ignore_broadcast_ssid=0\n"
    "wpa=2\n"
    "wpa_passphrase=oldpass1\n"
    "#ht_capab=[HT40-]\n"
    "#beacon_int=200\n"
    "#special=0\n";

// This 5 GHz input has the HT lines active and no ignore_broadcast_ssid line. The HT-off row turns
// both HT lines back into comments, keeps beacon_int=200 and adds no ignore_broadcast_ssid line.
const char* const kHtOn =
    "interface=p2p0\n"
    "ssid=old name\n"
    "hw_mode=a\n"
    "channel=36\n"
    "wpa=0\n"
    "wpa_passphrase=oldpass1\n"
    "ht_capab=[HT40-]\n"
    "beacon_int=200\n";

// The passphrase is always "s3cret-pass", and the Table test searches every printed line for it.
// The defaults give a secured network with special 0 and hidden 0.
ApSettings Ap(const std::string& ssid, int channel, bool ht, bool open = false, int special = 0,
              int hidden = 0) {
  ApSettings s;
  s.ssid = ssid;
  s.passphrase = "s3cret-pass";
  s.channel = channel;
  s.htCapab = ht;
  s.openNetwork = open;
  s.special = special;
  s.hidden = hidden;
  return s;
}

// One table row. The name labels a failure, and the in text must edit into the out text byte for
// byte.
struct HostapdCase {
  const char* name;
  std::string in;
  ApSettings settings;
  std::string out;
};

TEST(HostapdConfEdit, Table) {
  // Traced through these rows: channels 1, 3 and 6 give [HT40+], and 11, 14 and 38 give [HT40-],
  // even when the ht_capab line stays commented. openNetwork gives wpa=0, otherwise wpa=2. hidden
  // is written to ignore_broadcast_ssid. No line is ever added when its key is absent, and an
  // empty file stays empty even with HT on.
  const HostapdCase cases[] = {
      {"ch6 HT on: commented lines become active with [HT40+]", kHtOff, Ap("Net", 6, true),
       "interface=p2p0\nssid=Net\nhw_mode=g\nchannel=6\nignore_broadcast_ssid=0\nwpa=2\n"
       "wpa_passphrase=s3cret-pass\nht_capab=[HT40+]\nbeacon_int=200\n#special=0\n"},
      {"ch11 HT on", kHtOff, Ap("Net", 11, true),
       "interface=p2p0\nssid=Net\nhw_mode=g\nchannel=11\nignore_broadcast_ssid=0\nwpa=2\n"
       "wpa_passphrase=s3cret-pass\nht_capab=[HT40-]\nbeacon_int=200\n#special=0\n"},
      {"ch38 HT on: 5 GHz", kHtOff, Ap("Net", 38, true),
       "interface=p2p0\nssid=Net\nhw_mode=a\nchannel=38\nignore_broadcast_ssid=0\nwpa=2\n"
       "wpa_passphrase=s3cret-pass\nht_capab=[HT40-]\nbeacon_int=200\n#special=0\n"},
      {"ch14 HT on from a 5 GHz file", kHtOn, Ap("Net", 14, true),
       "interface=p2p0\nssid=Net\nhw_mode=g\nchannel=14\nwpa=2\n"
       "wpa_passphrase=s3cret-pass\nht_capab=[HT40-]\nbeacon_int=200\n"},
      {"HT off comments out both lines, keeping 200", kHtOn, Ap("Net", 6, false),
       "interface=p2p0\nssid=Net\nhw_mode=g\nchannel=6\nwpa=2\n"
       "wpa_passphrase=s3cret-pass\n#ht_capab=[HT40+]\n#beacon_int=200\n"},
      {"HT off on commented lines updates the value only", kHtOff, Ap("Net", 3, false),
       "interface=p2p0\nssid=Net\nhw_mode=g\nchannel=3\nignore_broadcast_ssid=0\nwpa=2\n"
       "wpa_passphrase=s3cret-pass\n#ht_capab=[HT40+]\n#beacon_int=200\n#special=0\n"},
      {"open network, special and hidden", kHtOff, Ap("Open", 1, false, true, 5, 2),
       "interface=p2p0\nssid=Open\nhw_mode=g\nchannel=1\nignore_broadcast_ssid=2\nwpa=0\n"
       "wpa_passphrase=s3cret-pass\n#ht_capab=[HT40+]\n#beacon_int=200\n#special=5\n"},
      {"no hw_mode line, last line without line end", "ssid=a\nchannel=1\nwpa=0\n#special=0",
       Ap("Net", 36, false, false, 7), "ssid=Net\nchannel=36\nwpa=2\n#special=7"},
      {"every line with the prefix is replaced", "ssid=a\nx=1\nssid=b\nssidx=c\nnoequals\n",
       Ap("N", 1, false), "ssid=N\nx=1\nssid=N\nssidx=c\nnoequals\n"},
      {"name with spaces, quotes, slashes and shell text", "ssid=a\n",
       Ap("my \"net\" / it's $(id) `id`; x=y", 1, false),
       "ssid=my \"net\" / it's $(id) `id`; x=y\n"},
      {"empty file stays empty", "", Ap("N", 1, true), ""},
  };
  // Every row also checks that no line in r.printed, the descriptions of the edits, contains the
  // passphrase.
  for (const HostapdCase& c : cases) {
    EditResult r = EditHostapdConf(c.in, c.settings);
    EXPECT_EQ(r.text, c.out) << c.name;
    for (const std::string& line : r.printed)
      EXPECT_EQ(line.find(c.settings.passphrase), std::string::npos) << c.name << ": " << line;
  }
}

// The edit also changes the passphrase and the HT lines, yet exactly two descriptions come out:
// ssid first, then channel.
TEST(HostapdConfEdit, DescribesNameAndChannelEditsOnly) {
  EditResult r = EditHostapdConf(kHtOff, Ap("Net", 6, true));
  ASSERT_EQ(r.printed.size(), 2u);
  EXPECT_NE(r.printed[0].find("ssid=Net"), std::string::npos);
  EXPECT_NE(r.printed[1].find("channel=6"), std::string::npos);
}

// An open-network template: ssid and psk are commented out and key_mgmt=NONE is active.
const char* const kWpaOpen =
    "ctrl_interface=/var/run/wpa_supplicant\n"
    "network={\n"
    "#ssid=\n"
    "#psk=\n"
    "key_mgmt=NONE\n"
    "}\n";

// A null psk means an open network. In that case the passphrase keeps its default value.
StaSettings Sta(const std::string& ssid, const char* psk) {
  StaSettings s;
  s.ssid = ssid;
  s.secured = psk != nullptr;
  if (psk) s.passphrase = psk;
  return s;
}

struct WpaCase {
  const char* name;
  std::string in;
  StaSettings settings;
  std::string out;
};

TEST(WpaSupplicantConfEdit, Table) {
  // This is the expected output of a secured edit on kWpaOpen. It is also the input of the next
  // two rows, so the edit is checked in both directions: going open turns psk into "#psk=" with
  // its value dropped and uncomments key_mgmt.
  const std::string secured =
      "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\nssid=\"Home\"\npsk=\"pass "
      "word1\"\n#key_mgmt=NONE\n}\n";
  const WpaCase cases[] = {
      {"secured on the open template", kWpaOpen, Sta("Home", "pass word1"), secured},
      {"open on a secured file", secured, Sta("Cafe", nullptr),
       "ctrl_interface=/var/run/"
       "wpa_supplicant\nnetwork={\nssid=\"Cafe\"\n#psk=\nkey_mgmt=NONE\n}\n"},
      {"secured again on a secured file", secured, Sta("Work", "other-pass"),
       "ctrl_interface=/var/run/"
       "wpa_supplicant\nnetwork={\nssid=\"Work\"\npsk=\"other-pass\"\n#key_mgmt=NONE\n}\n"},
      {"open on the open template", kWpaOpen, Sta("Cafe", nullptr),
       "ctrl_interface=/var/run/"
       "wpa_supplicant\nnetwork={\nssid=\"Cafe\"\n#psk=\nkey_mgmt=NONE\n}\n"},
      {"double quotes, spaces and slashes arrive unchanged", kWpaOpen,
       Sta("say \"hi\" / it's", "p\"a$s `w`"),
       "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\nssid=\"say \"hi\" / "
       "it's\"\npsk=\"p\"a$s `w`\"\n"
       "#key_mgmt=NONE\n}\n"},
      {"last line without line end", "#ssid=\n#psk=", Sta("N", "pw123456"),
       "ssid=\"N\"\npsk=\"pw123456\""},
  };
  // The passphrase check is limited to secured rows because an open row leaves it empty, and
  // find("") returns 0 for every line.
  for (const WpaCase& c : cases) {
    EditResult r = EditWpaSupplicantConf(c.in, c.settings);
    EXPECT_EQ(r.text, c.out) << c.name;
    for (const std::string& line : r.printed) {
      EXPECT_EQ(line.find("psk=\""), std::string::npos) << c.name << ": " << line;
      if (c.settings.secured) {
        EXPECT_EQ(line.find(c.settings.passphrase), std::string::npos) << c.name;
      }
    }
  }
}

// The value runs only up to a second '=' ("ssid=a=b" gives "a"), and a leading '#' stays in the
// key. A line with no '=' or an empty key is refused. BreaksConfigLine is true only for text with
// \n or \r; quotes, slashes, tabs and shell text are accepted.
TEST(ConfLine, SplitAndRefusal) {
  std::string key, value;
  EXPECT_TRUE(corvel::platform::SplitKeyValue("wpa=2", &key, &value));
  EXPECT_EQ(key + "|" + value, "wpa|2");
  EXPECT_TRUE(corvel::platform::SplitKeyValue("ssid=a=b", &key, &value));
  EXPECT_EQ(key + "|" + value, "ssid|a");
  EXPECT_TRUE(corvel::platform::SplitKeyValue("#psk=", &key, &value));
  EXPECT_EQ(key + "|" + value, "#psk|");
  EXPECT_FALSE(corvel::platform::SplitKeyValue("no equals", &key, &value));
  EXPECT_FALSE(corvel::platform::SplitKeyValue("=x", &key, &value));

  EXPECT_TRUE(corvel::platform::BreaksConfigLine("a\nb"));
  EXPECT_TRUE(corvel::platform::BreaksConfigLine("a\rb"));
  EXPECT_FALSE(corvel::platform::BreaksConfigLine("a \"b\" /c\t'd' $(e)"));
}

}  // namespace
