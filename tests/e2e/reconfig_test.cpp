// Reconfiguration, one-key pairing and smart link, end to end: the example
// applications' control commands in the kit emulator, in real time. Times
// are measured and printed; only generous limits are asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_kit.h"

using e2e::AppKit;
using e2e::describe;
using e2e::measured;
using e2e::Stopwatch;
using e2e::TableEntry;
using emutest::Background;
using emutest::quote;

namespace {

constexpr int kJoinLimitS = 180;

const TableEntry* find(const std::vector<TableEntry>& table, const std::string& mac) {
  for (const auto& e : table)
    if (e.mac == mac) return &e;
  return nullptr;
}

bool recorderUp(const AppKit& kit) {
  return kit.waitUntil(60, [&] { return kit.node("rec").apChannel != "-"; });
}

// Waits until the node's control socket answers.
bool controlUp(const AppKit& kit, const std::string& node) {
  return kit.waitUntil(60, [&] { return kit.ctl(node, "status").status == 0; });
}

// The first line of a secret file written by AppKit::writeSecret.
std::string readSecret(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, f)) text = buf;
    std::fclose(f);
  }
  text.erase(text.find_last_not_of("\n") + 1);
  return text;
}

}  // namespace

// 1. A recorder and a camera with empty tables (registration by
// announcement switched off) press the pairing button at the same time: each
// learns the other's MAC, the recorder as a root (kind 1), the camera as a
// device (kind 0). The recorder's access point returns to its channel.
TEST(KitReconfig, OneKeyPairingAtTheSameTime) {
  AppKit kit("e2e-onekey");
  ASSERT_TRUE(kit.up());
  ASSERT_EQ(kit.addRecorder("rec", 0, 0).status, 0);
  ASSERT_EQ(kit.addCamera("cam", 10, 0).status, 0);
  for (const char* n : {"rec", "cam"}) {
    ASSERT_TRUE(controlUp(kit, n)) << n;
    ASSERT_EQ(kit.ctl(n, "net-pairing off").status, 0) << n;
  }
  ASSERT_TRUE(recorderUp(kit));
  const std::string rec = kit.node("rec").bssid, cam = kit.node("cam").bssid;
  const std::string channelBefore = kit.node("rec").apChannel;
  for (const char* n : {"rec", "cam"}) {
    auto paired = kit.ctl(n, "paired");
    ASSERT_NE(paired.out.find("OK 0 paired"), std::string::npos) << n << ": " << paired.out;
  }

  Stopwatch sw;
  Background onRec(kit.kit().execCommand("rec", quote(CORVEL_CTL_APP) + " pair 8"));
  Background onCam(kit.kit().execCommand("cam", quote(CORVEL_CTL_APP) + " pair 8"));
  auto r1 = onRec.finish();
  const double recSeconds = sw.seconds();
  auto r2 = onCam.finish();
  measured("pairing_run_s", "one-key pairing run of 8 passes (recorder)", recSeconds);
  measured("pairing_both_s", "both pairing runs done", sw.seconds());
  EXPECT_NE(r1.out.find("paired 1 new device"), std::string::npos) << r1.out;
  EXPECT_NE(r2.out.find("paired 1 new device"), std::string::npos) << r2.out;

  const auto recTable = kit.table("rec"), camTable = kit.table("cam");
  const TableEntry* camOnRec = find(recTable, cam);
  const TableEntry* recOnCam = find(camTable, rec);
  ASSERT_NE(camOnRec, nullptr);
  ASSERT_NE(recOnCam, nullptr);
  EXPECT_EQ(camOnRec->kind, 0);
  EXPECT_EQ(recOnCam->kind, 1);
  EXPECT_TRUE(kit.waitUntil(30, [&] { return kit.node("rec").apChannel == channelBefore; }))
      << "recorder's access point not back on channel " << channelBefore;
}

// 2. A camera joins a plain router (no payload in its beacons) with
// join-router (UpdateStaConfig); the router's channel and MAC come from the
// real wpa_cli's scan line. The parent report then says kind 2, and the
// table holds one router entry.
TEST(KitReconfig, CameraJoinsPlainRouter) {
  AppKit kit("e2e-router");
  ASSERT_TRUE(kit.up());
  const std::string routerPass = kit.writeSecret("router", 24);
  const std::string psk = readSecret(routerPass);
  ASSERT_FALSE(psk.empty());
  auto added =
      kit.emu("add-router home --ssid homenet --channel 11 --x 20 --y 0 --psk " + quote(psk));
  ASSERT_EQ(added.status, 0) << "add-router failed";
  ASSERT_EQ(kit.addCamera("cam", 0, 0).status, 0);
  ASSERT_TRUE(controlUp(kit, "cam"));
  const std::string router = kit.node("home").bssid;

  // A wrong passphrase first: refused, and said so.
  const std::string wrongPass = kit.writeSecret("router-wrong", 24);
  Stopwatch refused;
  auto bad = kit.ctl("cam", "join-router ssid=homenet passphrase-file=" + quote(wrongPass));
  EXPECT_NE(bad.out.find("ERR the router refused the passphrase"), std::string::npos) << bad.out;
  measured("join_router_refused_s", "join-router with a wrong passphrase answered",
           refused.seconds());

  Stopwatch sw;
  auto r = kit.ctl("cam", "join-router ssid=homenet passphrase-file=" + quote(routerPass));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("OK associated with the router"), std::string::npos) << r.out;
  measured("join_router_cmd_s", "join-router command", sw.seconds());
  ASSERT_TRUE(kit.waitUntil(60, [&] { return kit.node("cam").parent == "home"; }))
      << describe(kit.nodes());
  measured("join_router_s", "join-router to associated with the router", sw.seconds());

  std::string st;
  EXPECT_TRUE(kit.waitUntil(30, [&] {
    return (st = kit.ctl("cam", "status").out).find("kind 2") != std::string::npos;
  })) << st;
  EXPECT_NE(st.find("network \"homenet\""), std::string::npos) << st;
  EXPECT_NE(e2e::upper(st).find("PARENT " + router), std::string::npos) << st;

  auto table = kit.table("cam");
  auto routers =
      std::count_if(table.begin(), table.end(), [](const TableEntry& e) { return e.kind == 2; });
  EXPECT_EQ(routers, 1);
  const TableEntry* entry = find(table, router);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->kind, 2);
  EXPECT_EQ(entry->ssid, "homenet");
  EXPECT_EQ(entry->channel, 11);
}

// 2b. A camera inside the kit tree, with a child of its own, joins a router
// on the recorder's wired segment: its loop must not pull it back to the
// recorder meanwhile. It is associated to the router within 60 s and stays
// there for another 60 s; its child (walled off from the recorder) loses it
// while its access point moves to the router's channel and comes back under
// it, or keeps a path elsewhere: what it did is printed.
TEST(KitReconfig, CameraInTheTreeJoinsRouterAndStays) {
  AppKit kit("e2e-rjoin");
  ASSERT_TRUE(kit.up());
  const std::string routerPass = kit.writeSecret("router", 24);
  const std::string psk = readSecret(routerPass);
  ASSERT_FALSE(psk.empty());
  ASSERT_EQ(kit.addRecorder("rec", 0, 0, {}, "lan").status, 0);
  ASSERT_TRUE(recorderUp(kit));
  ASSERT_EQ(kit.addCamera("X", 30, 0).status, 0);  // -74 dBm to the recorder
  ASSERT_EQ(kit.addCamera("Y", 60, 0).status, 0);  // hears X only
  ASSERT_EQ(kit.link("rec", "Y", -95).status, 0);
  ASSERT_TRUE(kit.waitJoined({"X", "Y"}, kJoinLimitS)) << describe(kit.nodes());
  ASSERT_EQ(kit.node("X").parent, "rec");
  ASSERT_EQ(kit.node("Y").parent, "X");
  ASSERT_EQ(kit.emu("add-router home --ssid homenet --channel 11 --x 30 --y 15 --wired lan --psk " +
                    quote(psk))
                .status,
            0);
  ASSERT_TRUE(controlUp(kit, "X"));

  Stopwatch sw;
  Background join(kit.kit().execCommand(
      "X",
      quote(CORVEL_CTL_APP) + " join-router ssid=homenet passphrase-file=" + quote(routerPass)));
  // Y's view from the command on: every parent it had, and when it had none.
  std::vector<std::string> yParents;
  double yLostAt = -1, yBackAt = -1;
  auto watchY = [&] {
    const std::string p = kit.node("Y").parent;
    if (yParents.empty() || yParents.back() != p) yParents.push_back(p);
    if (p == "-" && yLostAt < 0) yLostAt = sw.seconds();
    if (p != "-" && yLostAt >= 0 && yBackAt < 0) yBackAt = sw.seconds();
  };
  ASSERT_TRUE(kit.waitUntil(60, [&] {
    watchY();
    return kit.node("X").parent == "home";
  })) << describe(kit.nodes());
  const double associated = sw.seconds();
  measured("join_router_tree_s", "join-router to the camera in the tree associated with the router",
           associated);
  auto r = join.finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("OK associated with the router"), std::string::npos) << r.out;
  measured("join_router_tree_cmd_s", "join-router command answered", sw.seconds());

  // A further minute with the router: sampled every second, never elsewhere.
  Stopwatch stay;
  std::string away;
  while (stay.seconds() < 60) {
    const e2e::Node x = kit.node("X");
    if (x.parent != "home") away = x.parent;
    watchY();
    if (!away.empty()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(away.empty()) << "X left the router for " << away << "\n" << describe(kit.nodes());
  const e2e::Node x = kit.node("X");
  EXPECT_EQ(x.apChannel, "11");
  EXPECT_EQ(x.level, 1);
  EXPECT_GT(x.quality, 0);
  auto st = kit.ctl("X", "status");
  EXPECT_NE(st.out.find("kind 2"), std::string::npos) << st.out;

  // The child: joined again (or still), through X or another way.
  EXPECT_TRUE(kit.waitUntil(120, [&] {
    watchY();
    return kit.node("Y").joined();
  })) << describe(kit.nodes());
  std::string path;
  for (const auto& p : yParents) path += (path.empty() ? "" : " -> ") + p;
  const std::string what =
      yLostAt < 0 ? std::string("kept its path throughout")
                  : "lost its parent at " + std::to_string(static_cast<int>(yLostAt)) +
                        " s, back at " + std::to_string(static_cast<int>(yBackAt)) + " s";
  std::printf("[ MEASURE  ] child Y: parents %s; %s\n", path.c_str(), what.c_str());
  ::testing::Test::RecordProperty("child_parents", path);
  if (yLostAt >= 0 && yBackAt >= 0)
    measured("join_router_child_back_s", "child without a parent", yBackAt - yLostAt);
  EXPECT_EQ(kit.node("Y").parent, "X");
}

// 3. The recorder's network changes name, channel and passphrase
// (ap-config, UpdateApConfig); the cameras lose it, find it again in their
// next scans and follow, with their own access points on the new channel.
TEST(KitReconfig, ApConfigChangeCamerasFollow) {
  AppKit kit("e2e-apcfg");
  ASSERT_TRUE(kit.up());
  ASSERT_EQ(kit.addRecorder("rec", 0, 0, {"--channel=6"}).status, 0);
  ASSERT_TRUE(recorderUp(kit));
  ASSERT_EQ(kit.addCamera("camA", 10, 0).status, 0);
  ASSERT_EQ(kit.addCamera("camB", 0, 10).status, 0);
  ASSERT_TRUE(kit.waitJoined({"camA", "camB"}, kJoinLimitS)) << describe(kit.nodes());
  ASSERT_EQ(kit.node("camA").apChannel, "6");

  const std::string newPass = kit.writeSecret("new-passphrase", 20);
  Stopwatch sw;
  auto r =
      kit.ctl("rec", "ap-config ssid=corvel-moved channel=11 passphrase-file=" + quote(newPass));
  ASSERT_EQ(r.status, 0) << r.out;
  measured("ap_config_cmd_s", "ap-config command", sw.seconds());
  EXPECT_EQ(kit.node("rec").ssid, "corvel-moved");
  EXPECT_EQ(kit.node("rec").apChannel, "11");

  ASSERT_TRUE(kit.waitUntil(kJoinLimitS, [&] {
    auto nodes = kit.nodes();
    for (const char* c : {"camA", "camB"})
      if (nodes[c].parent != "rec" || !nodes[c].joined() || nodes[c].apChannel != "11")
        return false;
    return true;
  })) << describe(kit.nodes());
  measured("ap_config_follow_s", "ap-config to both cameras joined on the new network",
           sw.seconds());
}

// 4. Smart link: the camera leaves its network for monitor mode on the
// chosen channel, captures the frames the emulator injects there into a
// pcap file, then returns to its network.
TEST(KitReconfig, SmartLinkCapturesInjectedFrames) {
  AppKit kit("e2e-smart");
  ASSERT_TRUE(kit.up());
  ASSERT_EQ(kit.addRecorder("rec", 0, 0).status, 0);
  ASSERT_TRUE(recorderUp(kit));
  ASSERT_EQ(kit.addCamera("cam", 10, 0).status, 0);
  ASSERT_TRUE(kit.waitJoined({"cam"}, kJoinLimitS)) << describe(kit.nodes());

  auto r = kit.ctl("cam", "smartlink-start channel=9 pcap=/tmp/smartlink.pcap");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(kit.waitUntil(30, [&] { return kit.node("cam").monitorChannel == 9; }))
      << kit.emu("tree").out;
  EXPECT_EQ(kit.node("cam").parent, "-");

  // 60-byte frames: broadcast destination, a local source, a local
  // EtherType, a counter. Injected one control call each.
  constexpr int kFrames = 100;
  std::ostringstream loop;
  loop << "i=0; while [ $i -lt " << kFrames << " ]; do "
       << kit.kit().emuCommand(
              "inject cam 9 ffffffffffff020000000001"
              "88b5$(printf '%08x' $i)" +
              std::string(2 * 44, '0'))
       << " >/dev/null || echo INJECT-FAILED; i=$((i+1)); done";
  Stopwatch sw;
  auto inj = emutest::sh(loop.str());
  const double injectSeconds = sw.seconds();
  EXPECT_EQ(inj.out.find("INJECT-FAILED"), std::string::npos) << inj.out;

  // The capture file: pcap header (24 bytes), then records (16-byte
  // header with the captured length, the frame). Other traffic on wlan0
  // may be captured too; only the injected frames are counted, each once.
  std::set<uint32_t> counters;
  auto countCaptured = [&] {
    std::string pcap = kit.kit().exec("cam", "cat /tmp/smartlink.pcap").out;
    counters.clear();
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(pcap[i]); };
    for (size_t off = 24; off + 16 <= pcap.size();) {
      const uint32_t len = u8(off + 8) | u8(off + 9) << 8 | u8(off + 10) << 16 |
                           static_cast<uint32_t>(u8(off + 11)) << 24;
      const size_t f = off + 16;
      if (f + len > pcap.size()) break;
      if (len >= 18 && pcap.compare(f + 6, 6, std::string("\x02\x00\x00\x00\x00\x01", 6)) == 0 &&
          u8(f + 12) == 0x88 && u8(f + 13) == 0xb5)
        counters.insert(static_cast<uint32_t>(u8(f + 14)) << 24 | u8(f + 15) << 16 |
                        u8(f + 16) << 8 | u8(f + 17));
      off = f + len;
    }
    return static_cast<int>(counters.size());
  };
  int frames = 0;
  kit.waitUntil(15, [&] { return (frames = countCaptured()) >= kFrames; });
  std::printf(
      "[ MEASURE  ] smart link: %d of %d injected frames captured (%.0f%%), %.0f frames/s "
      "offered\n",
      frames, kFrames, 100.0 * frames / kFrames, kFrames / injectSeconds);
  ::testing::Test::RecordProperty("smartlink_captured", frames);
  EXPECT_GE(frames, kFrames * 9 / 10);

  Stopwatch back;
  r = kit.ctl("cam", "smartlink-stop");
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(kit.waitJoined({"cam"}, kJoinLimitS)) << describe(kit.nodes());
  measured("smartlink_return_s", "smartlink-stop to the camera joined again", back.seconds());
  EXPECT_EQ(kit.node("cam").parent, "rec");
  EXPECT_EQ(kit.node("cam").monitorChannel, 0);
}
