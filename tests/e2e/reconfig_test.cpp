// Reconfiguration, one-key pairing and smart link, end to end: the example
// applications' control commands in the kit emulator, in real time. Times
// are measured and printed; only generous limits are asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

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
    std::string psk;
    {
        FILE* f = std::fopen(routerPass.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[64] = {};
        ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
        std::fclose(f);
        psk = buf;
        psk.erase(psk.find_last_not_of("\n") + 1);
    }
    auto added = kit.emu("add-router home --ssid homenet --channel 11 --x 20 --y 0 --psk " + quote(psk));
    ASSERT_EQ(added.status, 0) << "add-router failed";
    ASSERT_EQ(kit.addCamera("cam", 0, 0).status, 0);
    ASSERT_TRUE(controlUp(kit, "cam"));
    const std::string router = kit.node("home").bssid;

    Stopwatch sw;
    auto r = kit.ctl("cam", "join-router ssid=homenet passphrase-file=" + quote(routerPass));
    EXPECT_EQ(r.status, 0) << r.out;
    measured("join_router_cmd_s", "join-router command", sw.seconds());
    ASSERT_TRUE(kit.waitUntil(60, [&] { return kit.node("cam").parent == "home"; })) << describe(kit.nodes());
    measured("join_router_s", "join-router to associated with the router", sw.seconds());

    std::string st;
    EXPECT_TRUE(kit.waitUntil(30, [&] { return (st = kit.ctl("cam", "status").out).find("kind 2") != std::string::npos; }))
        << st;
    EXPECT_NE(st.find("network \"homenet\""), std::string::npos) << st;
    EXPECT_NE(e2e::upper(st).find("PARENT " + router), std::string::npos) << st;

    auto table = kit.table("cam");
    auto routers = std::count_if(table.begin(), table.end(), [](const TableEntry& e) { return e.kind == 2; });
    EXPECT_EQ(routers, 1);
    const TableEntry* entry = find(table, router);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, 2);
    EXPECT_EQ(entry->ssid, "homenet");
    EXPECT_EQ(entry->channel, 11);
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
    auto r = kit.ctl("rec", "ap-config ssid=corvel-moved channel=11 passphrase-file=" + quote(newPass));
    ASSERT_EQ(r.status, 0) << r.out;
    measured("ap_config_cmd_s", "ap-config command", sw.seconds());
    EXPECT_EQ(kit.node("rec").ssid, "corvel-moved");
    EXPECT_EQ(kit.node("rec").apChannel, "11");

    ASSERT_TRUE(kit.waitUntil(kJoinLimitS, [&] {
        auto nodes = kit.nodes();
        for (const char* c : {"camA", "camB"})
            if (nodes[c].parent != "rec" || !nodes[c].joined() || nodes[c].apChannel != "11") return false;
        return true;
    })) << describe(kit.nodes());
    measured("ap_config_follow_s", "ap-config to both cameras joined on the new network", sw.seconds());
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
    ASSERT_TRUE(kit.waitUntil(30, [&] { return kit.node("cam").monitorChannel == 9; })) << kit.emu("tree").out;
    EXPECT_EQ(kit.node("cam").parent, "-");

    // 60-byte frames: broadcast destination, a local source, a local
    // EtherType, a counter. Injected one control call each.
    constexpr int kFrames = 100;
    std::ostringstream loop;
    loop << "i=0; while [ $i -lt " << kFrames << " ]; do "
         << kit.kit().emuCommand("inject cam 9 ffffffffffff020000000001" "88b5$(printf '%08x' $i)" +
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
            const uint32_t len = u8(off + 8) | u8(off + 9) << 8 | u8(off + 10) << 16 | static_cast<uint32_t>(u8(off + 11)) << 24;
            const size_t f = off + 16;
            if (f + len > pcap.size()) break;
            if (len >= 18 && pcap.compare(f + 6, 6, std::string("\x02\x00\x00\x00\x00\x01", 6)) == 0 && u8(f + 12) == 0x88 &&
                u8(f + 13) == 0xb5)
                counters.insert(static_cast<uint32_t>(u8(f + 14)) << 24 | u8(f + 15) << 16 | u8(f + 16) << 8 | u8(f + 17));
            off = f + len;
        }
        return static_cast<int>(counters.size());
    };
    int frames = 0;
    kit.waitUntil(15, [&] { return (frames = countCaptured()) >= kFrames; });
    std::printf("[ MEASURE  ] smart link: %d of %d injected frames captured (%.0f%%), %.0f frames/s offered\n", frames,
                kFrames, 100.0 * frames / kFrames, kFrames / injectSeconds);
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
