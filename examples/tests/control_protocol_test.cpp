/*
 * These tests check the control-socket request text. joinRequest quotes words so that splitRequest
 * returns them unchanged, even words with spaces, quotes, backslashes or nothing in them.
 * splitRequest refuses malformed lines outright. parseKeyValues reads key=value arguments against
 * an allowed list.
 */
#include "common/control_protocol.h"

#include <gtest/gtest.h>

namespace corvel_app {
namespace {

TEST(ExampleControlProtocol, QuotedWordsComeBackUnchanged) {
  const std::vector<std::vector<std::string>> requests = {
      {"status"},
      {"ap-config", "ssid=My Kit", "channel=6"},
      {"join-router", "ssid=say \"hi\"", "passphrase=back\\slash and space"},
      {"pair", ""},
  };
  for (const auto& words : requests) {
    auto back = splitRequest(joinRequest(words));
    ASSERT_TRUE(back.has_value()) << joinRequest(words);
    EXPECT_EQ(*back, words) << joinRequest(words);
  }
  // Unquoted runs of spaces, including leading and trailing ones, only separate words.
  EXPECT_EQ(*splitRequest("  pair   5 "), (std::vector<std::string>{"pair", "5"}));
}

TEST(ExampleControlProtocol, MalformedRequestsAreRefused) {
  // The refused lines are an unclosed quote, a control byte, a trailing backslash, an escaped
  // newline inside quotes and an escape byte inside quotes.
  for (const char* line : {"ap-config \"ssid=open", "pair\x01", "status \"a\\",
                           "ap-config \"ssid=a\\\nb\"", "ap-config \"ssid=\\\x1b[2J\""})
    EXPECT_FALSE(splitRequest(line).has_value()) << line;
}

TEST(ExampleControlProtocol, KeyValueArguments) {
  const std::vector<std::string> allowed = {"ssid", "channel"};
  // Start index 1 skips the command word. The value is split at the first '=', so "ssid=a=b" gives
  // "a=b".
  auto kv = parseKeyValues({"ap-config", "ssid=a=b", "channel=6"}, 1, allowed);
  EXPECT_EQ(kv.error, "");
  EXPECT_EQ(kv.values["ssid"], "a=b");
  EXPECT_NE(parseKeyValues({"x", "channel=1", "channel=2"}, 1, allowed).error.find("twice"),
            std::string::npos);
  EXPECT_NE(parseKeyValues({"x", "hidden=1"}, 1, allowed).error.find("unknown"), std::string::npos);
  // A bare word might be a mistyped secret: it is not echoed back.
  const auto bare = parseKeyValues({"x", "s3cret-pass"}, 1, allowed);
  EXPECT_NE(bare.error, "");
  EXPECT_EQ(bare.error.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace corvel_app
