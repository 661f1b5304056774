// Neighbours on the air: a forged beacon and a second kit next door. A
// camera must join its own kit although a node it cannot use is heard
// stronger; it tries such a node's key once, then leaves it out of its
// parent rating for a while. Times are measured and printed.
//
// Radio: -30 dBm at 1 m, exponent 3: 19.4 m is about -68.6 dBm, 41.2 m about
// -78.4 dBm.
#include <gtest/gtest.h>

#include "e2e_kit.h"

using e2e::AppKit;
using e2e::describe;
using e2e::measured;
using e2e::Stopwatch;

namespace {

constexpr int kJoinLimitS = 180;  // generous: a join takes about 10-30 s here

bool startRecorder(AppKit& kit, const std::string& name, double x,
                   const std::vector<std::string>& flags) {
  if (kit.addRecorder(name, x, 0, flags).status != 0) return false;
  return kit.waitUntil(60, [&] { return kit.node(name).apChannel != "-"; });
}

}  // namespace

// A rogue access point next to a camera advertises a forged payload (level
// 1, quality 100, 30 dB stronger than the recorder) that no key of the kit
// opens. The camera tries it once ("Connect failed,ERROR KEY!"), leaves it
// out, joins the recorder at its next search, and its status names the
// ignored BSSID.
TEST(Neighbours, RogueBeaconDoesNotStarveTheCamera) {
  AppKit kit("e2e-rogue");
  ASSERT_TRUE(kit.up());
  ASSERT_TRUE(startRecorder(kit, "rec", 0, {}));
  ASSERT_EQ(kit.emu("add-rogue evil --x 33 --y 0 --channel 6 --level 1 --quality 100").status, 0);
  auto evil = kit.node("evil");
  EXPECT_EQ(evil.level, 1);
  EXPECT_EQ(evil.quality, 100);

  Stopwatch sw;
  ASSERT_EQ(kit.addCamera("cam", 30, 0).status,
            0);  // -44 dBm to the rogue, -74 dBm to the recorder
  const bool joined = kit.waitUntil(kJoinLimitS, [&] { return kit.node("cam").joined(); });
  const double s = sw.seconds();
  ASSERT_TRUE(joined) << describe(kit.nodes());
  measured("rogue_join_s", "camera next to a rogue started to joined to the recorder", s);
  EXPECT_LE(s, 30.0) << "the camera should join at its second search";
  EXPECT_EQ(kit.node("cam").parent, "rec");
  EXPECT_GE(kit.countInLog("cam", "Connect failed,ERROR KEY!"), 1);

  auto st = kit.ctl("cam", "status");
  EXPECT_NE(e2e::upper(st.out).find("FOREIGN-KITS 1 BSSID IGNORED"), std::string::npos) << st.out;
  EXPECT_NE(e2e::upper(st.out).find(evil.bssid), std::string::npos) << st.out;
}

// Two kits side by side, each with its own pairing key and passphrase, on
// channels 6 and 11. Two fresh cameras of each kit stand where the other
// kit's recorder is heard about 10 dB stronger than their own. Every camera
// joins its own kit (its recorder or a camera of its kit), none joins the
// other kit.
TEST(Neighbours, TwoKitsSideBySideEachCameraJoinsItsOwnKit) {
  AppKit kit("e2e-twokits");
  ASSERT_TRUE(kit.up());
  const std::string keyA = kit.writeSecret("key-a", 32);
  const std::string keyB = kit.writeSecret("key-b", 32);
  const std::string passB = kit.writeSecret("passphrase-b", 20);
  const std::vector<std::string> kitA = {"--pair-key-file=" + keyA};
  const std::vector<std::string> kitB = {"--pair-key-file=" + keyB, "--passphrase-file=" + passB};
  auto with = [](std::vector<std::string> flags, const std::string& more) {
    flags.push_back(more);
    return flags;
  };
  ASSERT_TRUE(startRecorder(kit, "recA", 0, with(kitA, "--channel=6")));
  ASSERT_TRUE(startRecorder(kit, "recB", 60, with(kitB, "--channel=11")));

  // a1/a2 hear recB at -68.6 dBm and recA at -78.4; b1/b2 the other way round.
  const std::map<std::string, std::pair<double, double>> at = {
      {"a1", {41, 4}}, {"a2", {41, -4}}, {"b1", {19, 4}}, {"b2", {19, -4}}};
  Stopwatch sw;
  for (const auto& [name, xy] : at)
    ASSERT_EQ(kit.addCamera(name, xy.first, xy.second, name[0] == 'a' ? kitA : kitB).status, 0)
        << name;

  std::map<std::string, double> joinedAfter;
  std::map<std::string, std::string> wrongParent;
  kit.waitUntil(kJoinLimitS, [&] {
    auto nodes = kit.nodes();
    for (const auto& [name, xy] : at) {
      const auto& n = nodes[name];
      if (n.parent != "-" && n.parent != "rec" + std::string(1, name[0] - 32) &&
          n.parent[0] != name[0])
        wrongParent[name] = n.parent;
      if (n.joined() && !joinedAfter.count(name)) joinedAfter[name] = sw.seconds();
    }
    return joinedAfter.size() == at.size();
  });
  EXPECT_TRUE(wrongParent.empty()) << "joined the other kit: " << wrongParent.begin()->first
                                   << " -> " << wrongParent.begin()->second;
  ASSERT_EQ(joinedAfter.size(), at.size()) << describe(kit.nodes());
  auto nodes = kit.nodes();
  for (const auto& [name, s] : joinedAfter)
    measured("join_" + name + "_s",
             name + " (kit " + std::string(1, name[0] - 32) + ") started to joined under " +
                 nodes[name].parent,
             s);

  for (const auto& [name, xy] : at) {
    const std::string own = "rec" + std::string(1, name[0] - 32);
    const std::string parent = nodes[name].parent;
    EXPECT_TRUE(parent == own || parent[0] == name[0]) << name << " -> " << parent;
    // Its own access point moved to its kit's channel.
    EXPECT_EQ(nodes[name].apChannel, nodes[own].apChannel) << name;
  }
  EXPECT_GE(kit.countInLog("a1", "Connect failed,ERROR KEY!") +
                kit.countInLog("a2", "Connect failed,ERROR KEY!") +
                kit.countInLog("b1", "Connect failed,ERROR KEY!") +
                kit.countInLog("b2", "Connect failed,ERROR KEY!"),
            1);
}
