// The air's request table: exact replies to malformed and unknown requests
// (clients match them), and one entry per verb. Nothing here reaches `ip`
// or starts a node.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "air.h"
#include "requests.h"

namespace corvel_emu {
namespace {

// The fixture's Air gets a spawn callback that answers every request with -1, -1 and an error
// text, so a request that got as far as spawning would come back as a failure instead of a
// process.
class RequestTableTest : public ::testing::Test {
 protected:
  Logger log_;  // not opened: lines go to stderr
  Air air_{AirConfig{"t", "/nonexistent", "/nonexistent"}, log_, [](const SpawnRequest&) {
             return SpawnResult{-1, -1, "no spawning in this test"};
           }};
};

// Each row compares the whole reply, trailing newline included. Verbs are case-sensitive ("ping"
// is unknown), PING ignores extra words, and a wrong word count gives a usage line for some verbs
// but plain "unknown request" for others. All rows run in order against the same Air.
TEST_F(RequestTableTest, RepliesByteForByte) {
  const struct {
    const char* request;
    const char* reply;
  } rows[] = {
      {"", "ERR empty request\n"},
      {"FOO", "ERR unknown request\n"},
      {"ping", "ERR unknown request\n"},
      {"PING", "OK\n"},
      {"PING extra words", "OK\n"},
      {"AP_STOP", "ERR unknown request\n"},  // wrong arity, no usage text
      {"SHUTDOWN now", "ERR unknown request\n"},
      {"AP_START", "ERR usage: AP_START node channel wpa hidden ssid psk\n"},
      {"SCAN n1", "ERR usage: SCAN node channel [macs]\n"},
      {"SCAN n1 x", "ERR bad channel\n"},
      {"SCAN n1 1 zz", "ERR bad mac\n"},
      {"SCAN nobody 1", "ERR unknown node\n"},
      {"ASSOC n1 aa:bb:cc:dd:ee:ff q", "ERR usage: ASSOC node bssid psk\n"},
      {"ASSOC n1 zz -", "ERR bad bssid\n"},
      {"BEST_CHANNEL n1 0", "ERR usage: BEST_CHANNEL node lastch\n"},
      {"NODE_ADD", "ERR usage: NODE_ADD name kind x y segment configdir argv...\n"},
      {"NODE_ADD n1 bogus 0 0 - -", "ERR bad kind\n"},
      {"NODE_ADD n1 camera 0 0 - 72656c", "ERR config dir must be absolute\n"},
      {"ROUTER_ADD r1", "ERR usage: ROUTER_ADD name x y channel wpa ssid psk segment [userdata]\n"},
      {"ROUTER_ADD r1 10 0 6 1 686f6d65 73686f7274 -",
       "ERR passphrase must have 8..63 characters\n"},
      {"INJECT n1 1", "ERR usage: INJECT node channel hex\n"},
      {"LINKQ", "ERR unknown node\n"},
      {"LINK a b -50", "ERR unknown node\n"},
      {"SEG_ADD -bad", "ERR bad segment name\n"},
      {"SEGMENTS", "OK\n"},
      {"NODES", "OK\n"},
      {"STA_STATE nobody", "ERR unknown node\n"},
      {"STATIONS nobody", "ERR unknown node\n"},
  };
  // The request text is streamed into the failure message, so a mismatch names the row that
  // failed.
  for (const auto& r : rows) EXPECT_EQ(air_.handle(r.request, 0), r.reply) << r.request;
  // "SHUTDOWN now" was rejected above, so the flag must still be clear. Only the bare verb sets
  // it.
  EXPECT_FALSE(air_.shutdownRequested());
  EXPECT_EQ(air_.handle("SHUTDOWN", 0), "OK\n");
  EXPECT_TRUE(air_.shutdownRequested());
}

// The verbs PROTOCOL.md documents: the first cell of each row of its
// request tables ("| `SCAN <node> ...` |", "| `NODE_KILL`, `NODE_START` ... |").
std::set<std::string> documentedVerbs() {
  // If the file cannot be opened, getline fails at once and the set stays empty. The size check in
  // the test catches that.
  std::ifstream in(CORVEL_EMU_PROTOCOL_MD);
  std::set<std::string> verbs;
  bool inRequests = false;
  for (std::string line; std::getline(in, line);) {
    // Every "## " heading switches the state, so only lines under exactly "## Request protocol"
    // count, up to the next level-2 heading. "### " subheadings do not match "## " and leave the
    // state as it is.
    if (line.rfind("## ", 0) == 0) inRequests = line == "## Request protocol";
    if (!inRequests || line.rfind("| `", 0) != 0) continue;
    // The cell runs from after "| " to the first " |". For "| `SCAN <node> ...` | x |" it is
    // "`SCAN <node> ...`". Without a " |" the length becomes huge and substr takes the rest of the
    // line.
    const std::string cell = line.substr(2, line.find(" |", 2) - 2);
    std::smatch m;
    // The search restarts after each match, so a cell such as "`NODE_KILL`, `NODE_START`" yields
    // both verbs. A backquote followed by a lowercase letter or "<" never matches.
    for (auto it = cell.cbegin(); std::regex_search(it, cell.cend(), m, std::regex("`([A-Z_]+)"));
         it = m.suffix().first)
      verbs.insert(m[1]);
  }
  return verbs;
}

// The node and control tables are checked together, so a verb must not appear in both. Their union
// must also equal the documented set exactly.
TEST(RequestTable, EveryDocumentedVerbOnceWithASaneArity) {
  std::set<std::string> verbs;
  for (const auto* table : {&nodeRequests(), &controlRequests()}) {
    for (const RequestSpec& spec : *table) {
      EXPECT_TRUE(verbs.insert(spec.verb).second) << spec.verb << " twice";
      EXPECT_GE(spec.minWords, 1u) << spec.verb;
      EXPECT_LE(spec.minWords, spec.maxWords) << spec.verb;
      EXPECT_NE(spec.handler, nullptr) << spec.verb;
    }
  }
  const std::set<std::string> documented = documentedVerbs();
  // The lower bound tells an unread or misplaced document apart from a real mismatch between
  // tables and document.
  EXPECT_GE(documented.size(), 30u);  // the document was found and read
  EXPECT_EQ(verbs, documented);
}

}  // namespace
}  // namespace corvel_emu
