/*
 * These tests check how settings are built and checked. A table of config texts is applied over
 * role defaults and then validated, each case expecting success or an error substring. Further
 * tests cover quoted values, the default link-quality curve, how command-line flags, secret
 * sources and saved access point settings override one another, and how makeInitParam copies the
 * settings into the library's init record.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>

#include "temp_dir.h"

namespace corvel_app {
namespace {

// Config text applied over role defaults, then validated: "" or the start
// of the expected error.
struct ConfigCase {
  const char* name;
  Role role;
  const char* text;
  const char* error;  // substring; "" for success
};

// gtest prints a parameter through PrintTo, so only the case name is shown, never its config text.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ExampleConfigTable : public ::testing::TestWithParam<ConfigCase> {};

// Errors from applyConfigText carry "file:line:" prefixes, as in "node.conf:2:". validateSettings
// runs only when applying succeeded.
TEST_P(ExampleConfigTable, AppliesOrRefuses) {
  const ConfigCase& c = GetParam();
  Settings s = defaultSettings(c.role);
  // Fixed absolute paths for the directory, socket and script settings, so only a path in the
  // case's own text can fail the absolute-path check.
  s.stateDir = s.runDir = "/run/x";
  s.controlSocket = s.udhcpcScript = "/run/x/y";
  std::string err = applyConfigText(s, c.text, "node.conf");
  if (err.empty()) err = validateSettings(s);
  if (std::string(c.error).empty())
    EXPECT_EQ(err, "") << c.text;
  else
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " gave: " << err;
}

INSTANTIATE_TEST_SUITE_P(
    Example, ExampleConfigTable,
    ::testing::Values(
        ConfigCase{"complete_camera", Role::Camera, "ssid=Kit\nchannel=6\npassphrase=abcdefgh\n",
                   ""},
        ConfigCase{"comments_spaces_underscores", Role::Camera,
                   "# comment\n\n  max_level = 5 \r\nopen=1\n", ""},
        ConfigCase{"channel_15", Role::Camera, "open=1\nchannel=15\n",
                   "node.conf:2: channel: expects 0, 1-14 or 38"},
        ConfigCase{"channel_38", Role::Camera, "open=1\nchannel=38\n", ""},
        ConfigCase{"unknown_key", Role::Camera, "open=1\nbogus=1\n",
                   "node.conf:2: unknown setting"},
        ConfigCase{"line_without_equals", Role::Camera, "open=1\njust-a-word\n",
                   "node.conf:2: expected key=value"},
        ConfigCase{"max_level_too_small", Role::Camera, "open=1\nmax-level=1\n",
                   "max-level: expects a whole number from 2"},
        ConfigCase{"bool_not_bool", Role::Camera, "open=1\neth-bridge=maybe\n",
                   "eth-bridge: expects 0 or 1"},
        ConfigCase{"recorder_key_on_camera", Role::Camera, "open=1\nap-address=10.77.0.1/24\n",
                   "not a camera setting"},
        ConfigCase{"camera_key_on_recorder", Role::Recorder, "open=1\nroot-address=dhcp\n",
                   "not a recorder setting"},
        ConfigCase{"short_passphrase", Role::Camera, "passphrase=short\n", "8 to 32 characters"},
        ConfigCase{"missing_passphrase", Role::Camera, "ssid=Kit\n", "no passphrase"},
        ConfigCase{"negative_rssi_gain", Role::Camera, "open=1\nquality-rssi-gain=-80\n",
                   "logarithm"},
        ConfigCase{"long_log_file", Role::Camera,
                   "open=1\nlog-file=/var/log/corvel-camera-node.log\n", "24 characters"},
        ConfigCase{"relative_path", Role::Camera, "open=1\nko-path=relative/dir\n", "absolute"},
        ConfigCase{"range_without_static", Role::Camera,
                   "open=1\ndhcp-range=10.77.0.100-10.77.0.200\n", "needs a static address"},
        ConfigCase{"camera_root_server", Role::Camera,
                   "open=1\nroot-address=10.78.0.1/24\ndhcp-range=10.78.0.100-10.78.0.200\n", ""},
        ConfigCase{"range_holds_own_address", Role::Recorder,
                   "open=1\ndhcp-range=10.77.0.1-10.77.0.20\n", "own address"},
        ConfigCase{"range_outside_subnet", Role::Recorder,
                   "open=1\ndhcp-range=10.78.0.10-10.78.0.20\n", "inside 10.77.0.1/24"},
        ConfigCase{"range_reversed", Role::Recorder, "open=1\ndhcp-range=10.77.0.50-10.77.0.40\n",
                   "FIRST-LAST"},
        ConfigCase{"network_address", Role::Recorder, "open=1\nap-address=10.77.0.0/24\n",
                   "host address"},
        ConfigCase{"range_off", Role::Recorder, "open=1\ndhcp-range=off\n", ""}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST(ExampleSettings, QuotedValuesKeepTheirSpaces) {
  Settings s = defaultSettings(Role::Camera);
  // Quotes keep leading and trailing spaces and a '#' inside the value. Spaces outside the quotes
  // are trimmed.
  ASSERT_EQ(applyConfigText(s, "ssid=\"  my kit # 2 \"\npassphrase= \"pass word!\" \n", "c"), "");
  EXPECT_EQ(s.ssid, "  my kit # 2 ");
  EXPECT_EQ(s.passphrase, "pass word!");
}

// The default link-quality parameters rate a usable parent between 0 and 1
// and rise with the signal; the library's raw defaults would give NaN.
TEST(ExampleSettings, DefaultQualityRatesSignalsBetweenZeroAndOne) {
  const Settings s = defaultSettings(Role::Camera);
  // Mirrors the quality formula capped at 1. At -100 the logarithm's argument is 0, and a negative
  // rssi gain makes it negative, which gives NaN; this is why "quality-rssi-gain=-80" is refused
  // with a logarithm error.
  auto quality = [&](int rssi) {
    const double v =
        s.qualityLogGain * std::log10((rssi + 100.0) * s.qualityRssiGain) + s.qualityOffset;
    return v > 1 ? 1.0 : v;
  };
  EXPECT_NEAR(quality(-90), 0.10, 0.005);
  EXPECT_NEAR(quality(-60), 0.79, 0.005);
  EXPECT_DOUBLE_EQ(quality(-30), 1.0);
  // Quality must rise strictly with each dB from -90 up to -40.
  for (int rssi = -89; rssi <= -40; ++rssi) EXPECT_GT(quality(rssi), quality(rssi - 1)) << rssi;
}

// Command line: flags over the config file, secrets from one source only
// and never from a flag, saved access point settings over both.
class ExampleCommandLine : public ::testing::Test {
 protected:
  void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(dir.file(name)) << text;
  }
  // Environment lookups are served from `env`, so each test controls CORVEL_PASSPHRASE and
  // CORVEL_PAIR_KEY.
  ParsedCommandLine parse(Settings& s, std::vector<std::string> args) {
    return parseCommandLine(s, args, [this](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  }
  Settings camera() {
    Settings s = defaultSettings(Role::Camera);
    return s;
  }
  test::TempDir dir;
  std::map<std::string, std::string> env;
};

// --channel before --config and --max-level after it both win over the file's channel=6. The run
// directory and control socket keep the camera defaults even though the file sets state-dir.
TEST_F(ExampleCommandLine, FlagsOverrideTheConfigFileWhereverItStands) {
  writeFile("node.conf", "channel=6\npassphrase=abcdefgh\nstate-dir=" + dir.path() + "\n");
  Settings s = camera();
  auto r = parse(s, {"--channel", "11", "--config", dir.file("node.conf"), "--max-level=6"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(s.channel, 11);
  EXPECT_EQ(s.maxLevel, 6);
  EXPECT_EQ(s.runDir, "/run/corvel-camera");
  EXPECT_EQ(s.controlSocket, "/run/corvel-camera.ctl");
}

// `env` is a fixture member that persists across these blocks, so each block sets or clears it
// before parsing.
TEST_F(ExampleCommandLine, SecretsComeFromExactlyOneSourceAndNeverFromAFlag) {
  writeFile("pass", "from-a-file\n");
  writeFile("key", "00112233445566778899AABBCCDDEEFF\n");
  {
    Settings s = camera();
    // A passphrase or pair key given as a flag is refused whatever its value.
    EXPECT_NE(parse(s, {"--passphrase=abcdefgh"}).error.find("not accepted on the command line"),
              std::string::npos);
    EXPECT_NE(parse(s, {"--pair-key", std::string(32, 'a')}).error.find("command line"),
              std::string::npos);
  }
  {
    Settings s = camera();
    env["CORVEL_PASSPHRASE"] = "from-the-env";
    auto r = parse(s, {"--passphrase-file", dir.file("pass"), "--state-dir", dir.path()});
    // The passphrase from the environment plus --passphrase-file counts as two sources and is an
    // error.
    EXPECT_NE(r.error.find("more than once"), std::string::npos);
  }
  {
    Settings s = camera();
    // Clearing is needed here, because the previous block's CORVEL_PASSPHRASE would otherwise
    // clash with the file again.
    env.clear();
    auto r = parse(s, {"--passphrase-file", dir.file("pass"), "--pair-key-file", dir.file("key"),
                       "--state-dir", dir.path()});
    ASSERT_EQ(r.error, "");
    // The trailing newline of a secret file is dropped. The 32 hex digits become 16 key bytes, 00
    // first and FF last.
    EXPECT_EQ(s.passphrase, "from-a-file");
    EXPECT_EQ(s.pairKey[0], 0x00);
    EXPECT_EQ(s.pairKey[15], 0xff);
  }
  {
    Settings s = camera();
    env = {{"CORVEL_PASSPHRASE", "from-the-env"}, {"CORVEL_PAIR_KEY", "not-hex"}};
    // The environment key is checked for 32 hexadecimal digits just as a file's would be.
    EXPECT_NE(parse(s, {"--state-dir", dir.path()}).error.find("32 hexadecimal digits"),
              std::string::npos);
  }
}

// ap-settings.conf in the state directory overrides the config file's ssid, channel and
// passphrase. The quotes in the ssid survive the savedApText round trip.
TEST_F(ExampleCommandLine, SavedAccessPointSettingsWinOverTheConfigFile) {
  writeFile("node.conf", "ssid=Factory\nchannel=6\npassphrase=factory-pass\n");
  ApConfig saved;
  // Zeroing first terminates the fixed char arrays after the copied bytes: "Site \"B\"" is exactly
  // 8 characters, and memcpy copies no terminator.
  std::memset(&saved, 0, sizeof saved);
  std::memcpy(saved.ssid, "Site \"B\"", 8);
  std::memcpy(saved.passphrase, "site-b-passphrase", 17);
  saved.channel = 11;
  saved.htCapab = 1;
  writeFile("ap-settings.conf", savedApText(saved));
  Settings s = camera();
  auto r = parse(s, {"--config", dir.file("node.conf"), "--state-dir", dir.path()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(s.ssid, "Site \"B\"");
  EXPECT_EQ(s.channel, 11);
  EXPECT_TRUE(s.htCapab);
  EXPECT_EQ(s.passphrase, "site-b-passphrase");

  // A saved file missing fields is refused with a "missing" error rather than filled in from the
  // config file.
  writeFile("ap-settings.conf", "ssid=x\n");  // damaged: refuse rather than guess
  Settings t = camera();
  EXPECT_NE(parse(t, {"--config", dir.file("node.conf"), "--state-dir", dir.path()})
                .error.find("missing"),
            std::string::npos);
}

TEST(ExampleSettings, InitRecordCarriesTheSettings) {
  Settings s = defaultSettings(Role::Recorder);
  // The 32 characters fill the init record's ssid field with no terminator, so it is compared with
  // an explicit length of 32.
  s.ssid = std::string(32, 'N');  // fills the field, no terminator
  s.passphrase = "abcdefgh";
  // This path is exactly 24 characters, the length limit the long_log_file case exceeds.
  s.logFile = "/run/corvel-recorder.log";
  s.pairKey.fill(0x5a);
  // Captureless lambdas convert to the plain function pointers the callbacks struct holds.
  const InitCallbacks cb{[](char*, unsigned) { return 0; },
                         [](char*, unsigned) { return 0; },
                         [](const char*) {},
                         [](void*, int) {},
                         [](const char*) {},
                         [] {},
                         [](int) {}};
  CorvelInitParam p = makeInitParam(s, cb);
  EXPECT_EQ(std::string(p.apConfig.ssid, 32), s.ssid);
  EXPECT_STREQ(p.apConfig.passphrase, "abcdefgh");
  EXPECT_STREQ(p.logFilePath, "/run/corvel-recorder.log");
  // p2p0, /ext/demo/wifi and rootMode 1 come from the recorder defaults.
  EXPECT_STREQ(p.apIfName, "p2p0");
  EXPECT_STREQ(p.koPath, "/ext/demo/wifi");
  EXPECT_EQ(p.pairKey[0], 0x5a);
  EXPECT_EQ(p.rootMode, 1);
  EXPECT_EQ(p.qualityRssiGain, s.qualityRssiGain);
  EXPECT_NE(p.saveCb, nullptr);
  EXPECT_NE(p.eventCb, nullptr);

  // With openNetwork set, makeInitParam leaves the passphrase field empty and sets openNetwork to
  // 1 in the record.
  s.openNetwork = true;  // an open network carries no passphrase
  p = makeInitParam(s, cb);
  EXPECT_EQ(p.apConfig.passphrase[0], '\0');
  EXPECT_EQ(p.apConfig.openNetwork, 1);
}

}  // namespace
}  // namespace corvel_app
