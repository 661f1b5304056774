// The command lines of the node programs and corvel-ctl, the --json form of
// replies and the event feed that "events" follows.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/ctl_args.h"
#include "common/event_feed.h"
#include "common/reply_json.h"
#include "common/settings.h"
#include "temp_dir.h"

namespace corvel_app {
namespace {

// Wraps parseCommandLine with an environment lookup that always returns nullptr, so nothing in
// these cases can come from environment variables.
ParsedCommandLine Parse(Settings& s, const std::vector<std::string>& args) {
  return parseCommandLine(s, args, [](const char*) -> const char* { return nullptr; });
}

// The config file sets status-period to 7, and each case checks what the command line does to it.
// "-c" works with its file as the next word or joined to it. A flag such as --status-period 3 wins
// whether it stands before or after -c. "--syslog=0" turns the switch off again. A bare "--" ends
// the options, and any word after it, or any stray word, is refused as an unexpected argument.
TEST(ExampleNodeCommandLine, ShortOptionsSwitchesAndEndOfOptions) {
  test::TempDir dir;
  const std::string conf = dir.file("node.conf");
  std::ofstream(conf) << "open=1\nstatus-period=7\nstate-dir=" << dir.path() << "\n";
  const struct {
    std::vector<std::string> args;
    // The status period and syslog values are checked only when the case expects success; for a
    // failing case only the error text is matched.
    const char* error;  // substring; "" for success
    int statusPeriod;
    bool syslog;
  } cases[] = {
      {{"-c", conf}, "", 7, false},
      {{"-c" + conf, "--syslog"}, "", 7, true},
      {{"--syslog", "-c", conf, "--status-period", "3"}, "", 3, true},
      {{"--config=" + conf, "--syslog=0", "--"}, "", 7, false},
      {{"-c", conf, "--", "extra"}, "unexpected argument \"extra\"", 0, false},
      {{"-c"}, "-c needs a file", 0, false},
      {{"-c", conf, "stray"}, "unexpected argument \"stray\"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Fresh camera defaults for each case, so no case's flags carry over into the next.
    Settings s = defaultSettings(Role::Camera);
    const ParsedCommandLine p = Parse(s, c.args);
    if (std::string(c.error).empty()) {
      ASSERT_EQ(p.error, "");
      EXPECT_EQ(s.statusPeriod, c.statusPeriod);
      EXPECT_EQ(s.syslog, c.syslog);
    } else {
      EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
    }
  }
  // The version switch is reported even when an unknown option follows it.
  for (const char* flag : {"--version", "-V"}) {
    Settings s = defaultSettings(Role::Recorder);
    EXPECT_TRUE(Parse(s, {flag, "--bogus"}).version) << flag;
  }
  Settings s = defaultSettings(Role::Recorder);
  // After "--", "-h" is an ordinary argument and not the help switch, so help stays false.
  EXPECT_TRUE(Parse(s, {"--", "-h"}).help == false);
}

TEST(ExampleNodeCommandLine, HelpShowsDefaultsButNoSecrets) {
  const std::string help = settingsHelp(Role::Recorder);
  EXPECT_NE(help.find("status-period"), std::string::npos);
  EXPECT_NE(help.find("[default: 5]"), std::string::npos) << help;
  EXPECT_NE(help.find("[default: 10.77.0.1/24]"), std::string::npos) << help;
  // Walks the help text one line at a time: b is the start of a line and e the newline that ends
  // it.
  for (std::string::size_type b = 0, e; b < help.size(); b = e + 1) {
    e = help.find('\n', b);
    const std::string line = help.substr(b, e - b);
    // find(...) == 0 means the line begins with the two-space indent and the key name, that is,
    // the option row itself.
    if (line.find("  passphrase ") == 0 || line.find("  pair-key ") == 0)
      EXPECT_EQ(line.find("[default:"), std::string::npos) << line;
  }
}

// The timeout is 60 unless -t or --timeout gives another value. "events" gets 0 unless a timeout
// is given, and then it takes that value, as "-t 9 events" gives 9. The socket stays "" unless
// given; --camera picks /run/corvel-camera.ctl. --json is accepted only with status and paired.
TEST(ExampleCtlCommandLine, OptionsCommandsAndTimeouts) {
  const struct {
    std::vector<std::string> args;
    const char* error;
    std::string socket;
    std::vector<std::string> words;
    int timeout;
    bool json;
  } cases[] = {
      {{"status"}, "", "", {"status"}, 60, false},
      {{"-s", "/tmp/n.ctl", "--json", "status"}, "", "/tmp/n.ctl", {"status"}, 60, true},
      {{"-s/tmp/n.ctl", "-t", "5", "pair", "3"}, "", "/tmp/n.ctl", {"pair", "3"}, 5, false},
      {{"--socket=/tmp/n.ctl", "--timeout=0", "--", "help"}, "", "/tmp/n.ctl", {"help"}, 0, false},
      {{"--camera", "events"}, "", "/run/corvel-camera.ctl", {"events"}, 0, false},
      {{"-t", "9", "events"}, "", "", {"events"}, 9, false},
      {{"--", "-weird-command"}, "", "", {"-weird-command"}, 60, false},
      {{"--json", "pair"}, "--json is for status and paired", "", {}, 0, false},
      {{"-t", "soon", "status"}, "--timeout expects", "", {}, 0, false},
      {{"--socket"}, "--socket needs a value", "", {}, 0, false},
      {{"--bogus", "status"}, "unknown option --bogus", "", {}, 0, false},
      {{}, "no command given", "", {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CtlArgs a = parseCtlArgs(c.args);
    if (std::string(c.error).empty()) {
      ASSERT_EQ(a.error, "");
      EXPECT_EQ(a.socket, c.socket);
      EXPECT_EQ(a.words, c.words);
      // ctlTimeoutFor derives the timeout actually used from the parsed arguments, so the command
      // word matters as well as -t.
      EXPECT_EQ(ctlTimeoutFor(a), c.timeout);
      EXPECT_EQ(a.json, c.json);
    } else {
      EXPECT_NE(a.error.find(c.error), std::string::npos) << a.error;
    }
  }
  EXPECT_TRUE(parseCtlArgs({"--help"}).help);
  EXPECT_TRUE(parseCtlArgs({"-V"}).version);
  EXPECT_NE(ctlUsage().find("[default: 60"), std::string::npos);
}

// replyToJson takes the first word of each body line as a JSON key and the rest as its value. A
// repeated key such as foreign-kit becomes an array. The final "OK text" line gives ok true and
// result "text". With "paired", the MAC lines become the "paired" array and the parenthesised note
// is left out.
TEST(ExampleCtlJson, StatusAndPairedReplies) {
  EXPECT_EQ(
      replyToJson("status",
                  {"role camera", "level 2", "parent AA:BB:CC:DD:EE:01 network \"kit\" kind 0",
                   "foreign-kit 11:22:33:44:55:66", "foreign-kit 11:22:33:44:55:77", "OK status"}),
      "{\"ok\":true,\"result\":\"status\",\"role\":\"camera\",\"level\":\"2\","
      "\"parent\":\"AA:BB:CC:DD:EE:01 network \\\"kit\\\" kind 0\","
      "\"foreign-kit\":[\"11:22:33:44:55:66\",\"11:22:33:44:55:77\"]}");
  EXPECT_EQ(replyToJson("paired", {"AA:BB:CC:DD:EE:01", "(MACs are not shown)", "OK 1 paired"}),
            "{\"ok\":true,\"result\":\"1 paired\",\"paired\":[\"AA:BB:CC:DD:EE:01\"]}");
  // An ERR final line gives ok false with the text after ERR as the result, and the body line "ok
  // forged" does not change ok.
  EXPECT_EQ(replyToJson("status", {"ok forged", "ERR library not initialised"}),
            "{\"ok\":false,\"result\":\"library not initialised\"}");
  EXPECT_EQ(jsonString(std::string("a\x01\tb\\", 5)), "\"a\\u0001\\tb\\\\\"");
}

// A feed of capacity 3. next() gives the position of the next line to be published, and read()
// advances `from` past the lines it returns, so the second read finds nothing new.
TEST(ExampleEventFeed, FollowersReadInOrderAndLearnOfMissedLines) {
  EventFeed feed(3);
  uint64_t from = feed.next();
  // read waits up to 30 seconds for a line after `from`, so it returns as soon as this thread
  // publishes.
  std::thread later([&] { feed.publish("level 2"); });
  auto lines = feed.read(from, std::chrono::seconds(30));
  later.join();
  EXPECT_EQ(lines, std::vector<std::string>{"level 2"});
  EXPECT_TRUE(feed.read(from, std::chrono::milliseconds(0)).empty());
  // Six lines have now been published and only the last three (c, d, e) are kept. `from` stands
  // after "level 2", so "a" and "b" are gone and are reported as 2 missed lines.
  for (const char* l : {"a", "b", "c", "d", "e"}) feed.publish(l);
  EXPECT_EQ(feed.read(from, std::chrono::milliseconds(0)),
            (std::vector<std::string>{"(2 lines missed)", "c", "d", "e"}));
}

}  // namespace
}  // namespace corvel_app
