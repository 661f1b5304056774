// The network forms, end to end: the example recorder and cameras in the
// kit emulator, in real time. Times are measured and printed; only generous
// limits are asserted.
//
// Radio: -30 dBm at 1 m, exponent 3, nothing heard below -90 dBm; a link
// override of -95 dBm is a wall between two nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "e2e_kit.h"

using e2e::AppKit;
using e2e::describe;
using e2e::measured;
using e2e::Stopwatch;
using e2e::TableEntry;

namespace {

constexpr int kJoinLimitS = 180;  // generous: a join takes about 10-30 s here

bool holdsMacs(const std::vector<TableEntry>& table, const std::vector<std::string>& macs) {
  for (const auto& m : macs)
    if (std::none_of(table.begin(), table.end(), [&](const TableEntry& e) { return e.mac == m; }))
      return false;
  return true;
}

std::string macsOf(const std::vector<TableEntry>& table) {
  std::string s;
  for (const auto& e : table) s += e.mac + " kind " + std::to_string(e.kind) + "; ";
  return s;
}

// Starts the recorder and waits for its access point; true when it is up.
bool startRecorder(AppKit& kit, double x = 0, double y = 0, const std::string& wired = "") {
  Stopwatch sw;
  if (kit.addRecorder("rec", x, y, {}, wired).status != 0) return false;
  if (!kit.waitUntil(60, [&] { return kit.node("rec").apChannel != "-"; })) return false;
  measured("recorder_ap_s", "recorder start to its access point up", sw.seconds());
  return true;
}

}  // namespace

// 1. A recorder and two cameras in its range: the recorder is level 1, the
// cameras join it directly at level 2; the announcements fill every node's
// paired-device table with the other two; a camera's device map
// (/tmp/netstruct.txt, written every 60 passes) shows who hangs under whom.
TEST(KitNetwork, RecorderAndTwoCamerasFormLevelsOneAndTwo) {
  AppKit kit("e2e-levels");
  ASSERT_TRUE(kit.up());
  ASSERT_TRUE(startRecorder(kit));
  Stopwatch sinceCameras;
  ASSERT_EQ(kit.addCamera("camA", 10, 0).status, 0);  // -60 dBm to the recorder
  ASSERT_EQ(kit.addCamera("camB", 0, 10).status, 0);
  ASSERT_TRUE(kit.waitJoined({"camA", "camB"}, kJoinLimitS)) << describe(kit.nodes());
  measured("two_cameras_join_s", "two cameras started to both joined", sinceCameras.seconds());

  auto nodes = kit.nodes();
  EXPECT_EQ(nodes["rec"].level, 1);
  for (const char* cam : {"camA", "camB"}) {
    EXPECT_EQ(nodes[cam].parent, "rec") << cam;
    EXPECT_EQ(nodes[cam].level, 2) << cam;
  }
  const std::string rec = nodes["rec"].bssid, camA = nodes["camA"].bssid,
                    camB = nodes["camB"].bssid;

  // The applications' own view: level and parent from the status command.
  auto st = kit.ctl("camA", "status");
  EXPECT_NE(st.out.find("level 2"), std::string::npos) << st.out;
  EXPECT_NE(e2e::upper(st.out).find("PARENT " + rec), std::string::npos) << st.out;
  EXPECT_NE(kit.ctl("rec", "status").out.find("level 1"), std::string::npos);

  // Announcements (cameras every 3 passes, the recorder every 10).
  Stopwatch tables;
  const bool filled = kit.waitUntil(120, [&] {
    return holdsMacs(kit.table("rec"), {camA, camB}) && holdsMacs(kit.table("camA"), {rec, camB}) &&
           holdsMacs(kit.table("camB"), {rec, camA});
  });
  EXPECT_TRUE(filled) << "rec: " << macsOf(kit.table("rec"))
                      << "\ncamA: " << macsOf(kit.table("camA"))
                      << "\ncamB: " << macsOf(kit.table("camB"));
  measured("tables_filled_s", "both cameras joined to every table holding the other two",
           tables.seconds());
  auto paired = kit.ctl("rec", "paired");
  EXPECT_NE(paired.out.find("2 paired"), std::string::npos) << paired.out;
  EXPECT_NE(e2e::upper(paired.out).find(camA), std::string::npos) << paired.out;

  // The device map: camB under the recorder, the recorder without parent.
  const std::string want1 = camB + " --> " + rec, want2 = rec + " --> 00:00:00:00:00:00";
  std::string map;
  const bool written = kit.waitUntil(150, [&] {
    map = e2e::upper(kit.kit().exec("camA", "cat /tmp/netstruct.txt").out);
    return map.find(want1) != std::string::npos && map.find(want2) != std::string::npos;
  });
  EXPECT_TRUE(written) << map;
  measured("netstruct_s", "cameras started to the device map written", sinceCameras.seconds());
}

// 2 and 3. A chain: C hears only B (a wall between C and the recorder), so
// the tree has levels 1, 2 and 3; C takes its address by DHCP through B and
// reaches the recorder. Then B dies and C joins D, the other camera it
// hears; D dies too and C falls back to its own access point after
// disconnect-limit passes; B comes back and C recovers under it.
TEST(KitNetwork, ChainFormsThreeLevelsAndHeals) {
  AppKit kit("e2e-chain");
  ASSERT_TRUE(kit.up());
  ASSERT_TRUE(startRecorder(kit));
  Stopwatch chain;
  ASSERT_EQ(kit.addCamera("B", 30, 0).status, 0);  // -74 dBm to rec and to C
  ASSERT_EQ(kit.addCamera("C", 60, 0).status, 0);
  ASSERT_EQ(kit.link("rec", "C", -95).status, 0);
  ASSERT_TRUE(kit.waitJoined({"B", "C"}, kJoinLimitS)) << describe(kit.nodes());
  measured("chain_join_s", "chain cameras started to C joined at level 3", chain.seconds());
  auto nodes = kit.nodes();
  EXPECT_EQ(nodes["B"].parent, "rec");
  EXPECT_EQ(nodes["B"].level, 2);
  EXPECT_EQ(nodes["C"].parent, "B");
  EXPECT_EQ(nodes["C"].level, 3);

  // DHCP through B, then IP to the recorder's address.
  std::string addr;
  ASSERT_TRUE(kit.waitUntil(90, [&] { return !(addr = kit.address("C")).empty(); }));
  EXPECT_EQ(addr.rfind("10.77.0.", 0), 0u) << addr;
  measured("chain_dhcp_s", "chain cameras started to C addressed by DHCP", chain.seconds());
  auto ping = kit.kit().exec("C", "busybox ping -c 3 -W 2 10.77.0.1");
  EXPECT_EQ(ping.status, 0) << ping.out;

  // D: another camera C hears (-79 dBm, weaker than B), itself under the recorder.
  ASSERT_EQ(kit.addCamera("D", 30, 30).status, 0);
  ASSERT_TRUE(kit.waitJoined({"D"}, kJoinLimitS)) << describe(kit.nodes());
  EXPECT_EQ(kit.node("C").parent, "B") << "C left B while D joined";
  // A camera scans only for the devices of its paired-device table: C
  // must have heard D's announcements before D can be its parent.
  const std::string d = kit.node("D").bssid;
  ASSERT_TRUE(kit.waitUntil(90, [&] { return holdsMacs(kit.table("C"), {d}); }))
      << macsOf(kit.table("C"));

  // B dies: C finds D.
  Stopwatch heal;
  ASSERT_EQ(kit.emu("kill B").status, 0);
  ASSERT_TRUE(kit.waitUntil(kJoinLimitS, [&] {
    auto c = kit.node("C");
    return c.joined() && c.parent == "D";
  })) << describe(kit.nodes());
  measured("heal_other_parent_s", "B killed to C joined under D", heal.seconds());
  EXPECT_EQ(kit.node("C").level, 3);

  // D dies too: nothing is left to hear; after disconnect-limit (5)
  // passes C reopens its own access point with its own settings.
  const int fallbacksBefore = kit.countInLog("C", "Wifi disconnect log,change AP");
  Stopwatch alone;
  ASSERT_EQ(kit.emu("kill D").status, 0);
  ASSERT_TRUE(kit.waitUntil(120, [&] {
    return kit.countInLog("C", "Wifi disconnect log,change AP") > fallbacksBefore;
  })) << describe(kit.nodes());
  measured("fallback_s", "last parent killed to C's fallback access point", alone.seconds());
  EXPECT_EQ(kit.node("C").parent, "-");
  EXPECT_TRUE(kit.waitUntil(30, [&] { return kit.node("C").apChannel != "-"; }))
      << "C's own access point is down";

  // A path returns: B starts again, joins the recorder, and C joins B.
  Stopwatch back;
  ASSERT_EQ(kit.emu("start B").status, 0);
  ASSERT_TRUE(kit.waitUntil(kJoinLimitS, [&] {
    auto c = kit.node("C");
    return kit.node("B").joined() && c.joined() && c.parent == "B";
  })) << describe(kit.nodes());
  measured("recover_s", "B restarted to C joined under it again", back.seconds());
  EXPECT_EQ(kit.node("C").level, 3);
}

// 4. A camera built for another kit (another pairing key) hears the
// recorder, cannot decrypt its payload, logs "Connect failed,ERROR KEY!",
// leaves the recorder out of its rating for a while and backs off
// (checkPeriod grows by 5 per search that hears only such nodes) and never
// joins. The probe camera runs the same camera loop and prints checkPeriod.
TEST(KitNetwork, WrongKitKeyNeverJoins) {
  AppKit kit("e2e-key");
  ASSERT_TRUE(kit.up());
  const std::string wrongKey = kit.writeSecret("wrong-key", 32);
  ASSERT_TRUE(startRecorder(kit));
  ASSERT_EQ(kit.addCamera("bad", 10, 0, {"--pair-key-file=" + wrongKey}).status, 0);
  ASSERT_EQ(
      kit.addCamera("probe", 0, 10, {"--pair-key-file=" + wrongKey}, "", E2E_PROBE_CAMERA).status,
      0);

  const std::regex period("probe checkPeriod=([0-9]+)");
  auto periods = [&] {
    std::vector<int> out;
    std::string log = kit.log("probe");
    for (std::sregex_iterator it(log.begin(), log.end(), period), end; it != end; ++it)
      out.push_back(std::stoi((*it)[1]));
    return out;
  };
  Stopwatch sw;
  bool joinedEver = false;
  const bool rejected = kit.waitUntil(150, [&] {
    auto nodes = kit.nodes();
    joinedEver = joinedEver || nodes["bad"].parent != "-" || nodes["probe"].parent != "-";
    auto p = periods();
    return kit.countInLog("bad", "only nodes of other kits heard") >= 2 && !p.empty() &&
           p.back() >= 20;
  });
  auto p = periods();
  EXPECT_TRUE(rejected) << "backed-off searches: "
                        << kit.countInLog("bad", "only nodes of other kits heard")
                        << ", last checkPeriod " << (p.empty() ? -1 : p.back());
  measured("key_backoff_s", "wrong-key cameras started to checkPeriod 20 (5 -> 10 -> 15 -> 20)",
           sw.seconds());
  EXPECT_FALSE(joinedEver);
  // The recorder's key is tried once; it is then left out for 300 s.
  EXPECT_EQ(kit.countInLog("bad", "Connect failed,ERROR KEY!"), 1);
  EXPECT_EQ(kit.countInLog("probe", "Connect failed,ERROR KEY!"), 1);
  EXPECT_NE(kit.ctl("bad", "status").out.find("foreign-kits 1 BSSID ignored"), std::string::npos);
  // checkPeriod only grows, from 5 in steps of 5.
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), 5);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  for (int v : p) EXPECT_EQ(v % 5, 0) << v;
  EXPECT_EQ(kit.table("rec").size(), 0u) << macsOf(kit.table("rec"));
}

// 5. A camera out of the recorder's radio range but on its wired segment,
// with eth-bridge, becomes a root at level 1; a camera that hears only it
// joins it at level 2. Cutting the cable ends its root role.
TEST(KitNetwork, WiredCameraWithEthBridgeIsRoot) {
  AppKit kit("e2e-wired");
  ASSERT_TRUE(kit.up());
  ASSERT_EQ(kit.emu("add-segment lan").status, 0);
  ASSERT_TRUE(startRecorder(kit, 0, 0, "lan"));
  Stopwatch sw;
  ASSERT_EQ(kit.addCamera("W", 300, 0, {"--eth-bridge=1"}, "lan").status,
            0);  // far out of radio range
  ASSERT_TRUE(kit.waitUntil(kJoinLimitS, [&] { return kit.node("W").level == 1; }))
      << describe(kit.nodes());
  measured("wired_root_s", "wired camera started to root at level 1", sw.seconds());
  auto w = kit.node("W");
  EXPECT_EQ(w.parent, "-");
  EXPECT_NE(w.apChannel, "-");
  EXPECT_NE(kit.ctl("W", "status").out.find("level 1"), std::string::npos);
  EXPECT_GT(kit.countInLog("W", "ETH0 ONLINE"), 0);

  Stopwatch child;
  ASSERT_EQ(kit.addCamera("V", 315, 0).status, 0);
  ASSERT_TRUE(kit.waitJoined({"V"}, kJoinLimitS)) << describe(kit.nodes());
  measured("wired_root_child_s", "camera under the wired root joined", child.seconds());
  EXPECT_EQ(kit.node("V").parent, "W");
  EXPECT_EQ(kit.node("V").level, 2);

  // Without the wire W is no root any more: its beacons drop the path
  // quality to 0.
  ASSERT_EQ(kit.emu("cable W down").status, 0);
  EXPECT_TRUE(kit.waitUntil(30, [&] { return kit.countInLog("W", "ETH0 OFFLINE") > 0; }));
  EXPECT_TRUE(kit.waitUntil(30, [&] { return kit.node("W").quality == 0; })) << kit.emu("tree").out;
}
