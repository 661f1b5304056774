// The kit emulator against real clients: wpa_cli, iwpriv, iwconfig, brctl,
// ifconfig and busybox inside emulated nodes, and a probe that issues the
// driver's private commands the way the library does.
#include <gtest/gtest.h>

#include <string>

#include "emu_test_util.h"

using emutest::Background;
using emutest::Kit;
using emutest::leftovers;
using emutest::quote;

namespace {

const std::string kProbe = quote(EMU_PROBE);
const std::string kDriver = "/ext/demo/wifi/qx7180c_wifi_usb.ko";
const std::string kCli = "wpa_cli -p /var/run/wpa_supplicant -i wlan0 ";
const std::string kStartSupplicant =
    "wpa_supplicant -Dnl80211 -i wlan0 -c  /ext/demo/wifi/wpa_supplicant.conf -i wlan0 -bbr0 -dddd "
    ">/tmp/wpa.log 2>&1 &";
// Waits (5 s at most) until the node's wpa_supplicant is gone, so that a new
// one does not find the old one's control socket.
const std::string kUntilSupplicantGone =
    "for i in $(seq 100); do busybox pidof wpa_supplicant >/dev/null || break; sleep 0.05; done; ";
// A beacon payload (Base64 of 68 bytes) with hop level 2 and quality 87.
const std::string kPayload =
    "AlcAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

std::string lineWith(const std::string& text, const std::string& needle) {
  size_t p = text.find(needle);
  if (p == std::string::npos) return "";
  size_t b = text.rfind('\n', p);
  size_t e = text.find('\n', p);
  return text.substr(b == std::string::npos ? 0 : b + 1,
                     e == std::string::npos ? std::string::npos : e - b - 1);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void loadDriver(const Kit& kit, const std::string& node) {
  auto r = kit.exec(node, "insmod " + kDriver + " && ifconfig wlan0 up && ifconfig p2p0 up");
  ASSERT_EQ(r.status, 0) << r.out;
}

}  // namespace

// The scenario: two nodes 20 m apart (-69 dBm), A an access point,
// B a station.
TEST(EmulatorScenario, TwoNodesWithRealClients) {
  Kit kit("emutest-scn");
  ASSERT_EQ(kit.emu("up").status, 0);
  ASSERT_EQ(kit.emu("add-node A --x 0 --y 0 --wired seg1").status, 0);
  ASSERT_EQ(kit.emu("add-node B --x 20 --y 0 --wired seg1").status, 0);
  loadDriver(kit, "A");
  loadDriver(kit, "B");
  const std::string bssidA = trim(kit.exec("A", "cat /sys/class/net/p2p0/address").out);
  const std::string wlanB = trim(kit.exec("B", "cat /sys/class/net/wlan0/address").out);
  ASSERT_EQ(bssidA.size(), 17u);

  // 1. A's hostapd up; B's wpa_cli scan shows it with frequency and signal.
  auto r =
      kit.exec("A",
               "sed -i 's/^ssid=.*/ssid=nodeA/; s/^wpa_passphrase=.*/wpa_passphrase=pass-word-1/; "
               "s/^channel=.*/channel=6/' /ext/demo/wifi/hostapd.conf && "
               "hostapd  /ext/demo/wifi/hostapd.conf -B -ddddd >/dev/null && ifconfig | grep mon.");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("mon.p2p0"), std::string::npos) << r.out;
  ASSERT_EQ(kit.exec("B", kStartSupplicant).status, 0);
  ASSERT_TRUE(kit.waitFor("B", kCli + "ping", "PONG", 5000));
  EXPECT_NE(kit.exec("B", kCli + "scan").out.find("OK"), std::string::npos);
  std::string results;
  ASSERT_TRUE(kit.waitFor("B", kCli + "scan_result", bssidA, 5000, &results)) << results;
  std::string line = lineWith(results, bssidA);
  EXPECT_NE(line.find(bssidA + "\t2437\t-69\t"), std::string::npos) << line;
  EXPECT_NE(line.find("nodeA"), std::string::npos) << line;

  // 2. insert_data on A through the real iwpriv; B's send_msg/recv_msg return it.
  r = kit.exec("A", "iwpriv p2p0 insert_data " + kPayload);
  ASSERT_EQ(r.status, 0) << r.out;
  r = kit.exec("B", kProbe + " scan 6");
  EXPECT_NE(r.out.find("ENTRY " + bssidA + " 6 -69 nodeA " + kPayload + "\n"), std::string::npos)
      << r.out;
  r = kit.exec("B", kProbe + " scan 6 00:11:22:33:44:55");  // only the listed BSSIDs
  EXPECT_EQ(r.out.find("ENTRY"), std::string::npos) << r.out;
  r = kit.exec("B", kProbe + " scan 1 " + bssidA);  // only the scanned channel
  EXPECT_EQ(r.out.find("ENTRY"), std::string::npos) << r.out;
  r = kit.exec("B", kProbe + " scan 0 " + bssidA);
  EXPECT_NE(r.out.find("ENTRY " + bssidA), std::string::npos) << r.out;
  r = kit.exec("B", "iwpriv wlan0");
  for (const char* cmd : {"insert_data", "send_msg", "recv_msg", "best_ch_scan", "common",
                          "get_state", "get_tp_rate", "get_data", "fwdbg", "fwcmd", "set_txpower"})
    EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd << "\n" << r.out;
  r = kit.exec("B", kProbe + " listing wlan0");
  EXPECT_NE(r.out.find("SHORT rc=-1 errno=E2BIG needed=11"), std::string::npos) << r.out;
  r = kit.exec(
      "B",
      "iwpriv wlan0 fwdbg 1 && iwpriv wlan0 fwcmd set_txpower,63 && iwpriv wlan0 set_txpower 3 && "
      "iwpriv p2p0 common ipc_reset && " +
          kProbe + " bestch 11");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("BEST 1\n"), std::string::npos) << r.out;  // channel 6 is taken by A
  r = kit.emu("tree");
  EXPECT_NE(r.out.find("level 2 quality 87%"), std::string::npos) << r.out;

  // 3. B joins A; a UDP broadcast from B reaches A across the air's bridge.
  r = kit.exec("B",
               "sed -i 's/^#ssid=.*/ssid=\"nodeA\"/; s/^#psk=.*/psk=\"pass-word-1\"/; "
               "s/^key_mgmt=NONE/#key_mgmt=NONE/' "
               "/ext/demo/wifi/wpa_supplicant.conf && busybox killall wpa_supplicant; " +
                   kUntilSupplicantGone + kStartSupplicant);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string status;
  ASSERT_TRUE(kit.waitFor("B", kCli + "status", "wpa_state=COMPLETED", 10000, &status)) << status;
  r = kit.exec("A", kProbe + " rssi");
  EXPECT_NE(r.out.find("STA " + wlanB + " -69"), std::string::npos) << r.out;
  EXPECT_NE(kit.exec("B", kProbe + " state").out.find("get_state 1"), std::string::npos);
  ASSERT_EQ(kit.exec("A", "ip addr add 192.168.77.1/24 dev p2p0").status, 0);
  ASSERT_EQ(kit.exec("B", "ip addr add 192.168.77.2/24 dev wlan0").status, 0);
  {
    Background listener(kit.execCommand("A", kProbe + " udp-listen 10101 5000"));
    ASSERT_TRUE(listener.waitReady());
    ASSERT_EQ(kit.exec("B", kProbe + " udp-bcast wlan0 10101 hello-from-B").status, 0);
    r = listener.finish();
    EXPECT_NE(r.out.find("GOT hello-from-B"), std::string::npos) << r.out;
  }

  // 3b. One radio: B's own access point, set to channel 11, beacons on its
  //     station's channel 6; a full scan by A (13 dwells, A's access point
  //     silent meanwhile) costs B fewer beacons than it tolerates.
  const std::string bssidB = trim(kit.exec("B", "cat /sys/class/net/p2p0/address").out);
  r = kit.exec("B",
               "sed -i 's/^channel=.*/channel=11/' /ext/demo/wifi/hostapd.conf && "
               "hostapd /ext/demo/wifi/hostapd.conf -B >/dev/null && iwconfig p2p0");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("2.437 GHz"), std::string::npos) << r.out;
  EXPECT_EQ(kit.exec("A", kProbe + " scan 11 " + bssidB).out.find("ENTRY"), std::string::npos);
  EXPECT_NE(kit.exec("A", kProbe + " scan 6 " + bssidB).out.find("ENTRY " + bssidB + " 6 "),
            std::string::npos);
  EXPECT_NE(kit.emu("tree").out.find("ch 11 (beacons on ch 6)"), std::string::npos);
  kit.exec("B", "busybox killall hostapd");
  ASSERT_EQ(kit.exec("A", kProbe + " scan 0").status, 0);
  EXPECT_NE(kit.exec("B", kCli + "status").out.find("wpa_state=COMPLETED"), std::string::npos);

  // 3c. Link quality: a forced total loss stops B's pings to A, a forced
  //     rate shows as a token bucket on B's wlan0; auto gives both back.
  EXPECT_EQ(kit.exec("B", "busybox ping -c 3 -W 2 192.168.77.1").status, 0);
  ASSERT_EQ(kit.emu("linkq B 1000 1000").status, 0);
  EXPECT_NE(kit.exec("B", "busybox ping -c 3 -W 1 192.168.77.1").status, 0);
  EXPECT_NE(kit.exec("B", "tc qdisc show dev wlan0").out.find("rate 1Mbit"), std::string::npos);
  EXPECT_NE(lineWith(kit.emu("tree").out, "`- B [node]").find("loss 100.0 %, 1000 kbit/s, forced"),
            std::string::npos);
  ASSERT_EQ(kit.emu("linkq B auto").status, 0);
  EXPECT_EQ(kit.exec("B", "busybox ping -c 3 -W 2 192.168.77.1").status, 0);
  EXPECT_NE(
      lineWith(kit.emu("tree").out, "`- B [node]").find("(-69 dBm, loss 0.0 %, 39000 kbit/s)"),
      std::string::npos);

  // 4. A's hostapd killed: B goes DISCONNECTED; restarted: B comes back.
  kit.emu("kill-hostapd A");
  EXPECT_TRUE(kit.waitFor("B", kCli + "status", "wpa_state=DISCONNECTED", 5000, &status)) << status;
  EXPECT_EQ(kit.exec("A", "ifconfig | grep mon.").out.find("mon."), std::string::npos);
  ASSERT_EQ(kit.emu("restart-hostapd A").status, 0);
  EXPECT_TRUE(kit.waitFor("B", kCli + "status", "wpa_state=COMPLETED", 15000, &status)) << status;
  // The user data belongs to the driver: it survived the restart.
  EXPECT_NE(kit.exec("B", kProbe + " scan 6").out.find(kPayload), std::string::npos);

  // Out of range (200 m: -99 dBm) B loses A; a pair override brings it back.
  ASSERT_EQ(kit.emu("move B 200 0").status, 0);
  EXPECT_TRUE(kit.waitFor("B", kCli + "status", "wpa_state=DISCONNECTED", 5000, &status)) << status;
  EXPECT_EQ(kit.exec("B", kProbe + " scan 6").out.find("ENTRY"), std::string::npos);
  ASSERT_EQ(kit.emu("link A B -50").status, 0);
  EXPECT_TRUE(kit.waitFor("B", kCli + "status", "wpa_state=COMPLETED", 15000, &status)) << status;
  EXPECT_NE(kit.exec("B", kProbe + " scan 6").out.find("ENTRY " + bssidA + " 6 -50 "),
            std::string::npos);
  r = kit.emu("tree");
  EXPECT_NE(lineWith(r.out, "`- B [node]").find("(-50 dBm, loss 0.0 %, 150000 kbit/s)"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(kit.emu("link A B auto").status, 0);
  ASSERT_EQ(kit.emu("move B 20 0").status, 0);

  // 5. A cut cable shows as no carrier to the ethtool link query.
  EXPECT_NE(kit.exec("A", kProbe + " glink eth0").out.find("LINK 1"), std::string::npos);
  ASSERT_EQ(kit.emu("cable A down").status, 0);
  EXPECT_NE(kit.exec("A", kProbe + " glink eth0").out.find("LINK 0"), std::string::npos);
  ASSERT_EQ(kit.emu("cable A up").status, 0);
  EXPECT_NE(kit.exec("A", kProbe + " glink eth0").out.find("LINK 1"), std::string::npos);

  // 6. Monitor mode set with the real iwconfig; an injected frame reaches an
  //    AF_PACKET socket on B's wlan0.
  r = kit.exec(
      "B",
      "busybox killall wpa_supplicant; ifconfig wlan0 down && iwconfig wlan0 mode monitor && "
      "ifconfig wlan0 up && ifconfig wlan0 0.0.0.0 && iwconfig wlan0 channel 11 && iwconfig wlan0");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Mode:Monitor"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2.462 GHz"), std::string::npos) << r.out;
  const std::string frame =
      "ffffffffffff0200000000018899"
      "c0ffee0102030405060708090a0b0c0d0e0f";
  EXPECT_NE(kit.emu("inject B 6 " + frame).status, 0);  // B does not listen on channel 6
  {
    Background capture(kit.execCommand("B", kProbe + " capture wlan0 5000"));
    ASSERT_TRUE(capture.waitReady());
    r = kit.emu("inject B 11 " + frame);
    EXPECT_EQ(r.status, 0) << r.out;
    r = capture.finish();
    EXPECT_NE(r.out.find("FRAME " + frame), std::string::npos) << r.out;
  }
  r = kit.exec("B", "ifconfig wlan0 down && iwconfig wlan0 mode manager && iwconfig wlan0");
  EXPECT_NE(r.out.find("Mode:Managed"), std::string::npos) << r.out;

  // 7. Teardown leaves nothing.
  r = kit.down();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(leftovers(kit.name()), "");
}

// The real tools inside nodes see only their own node; the module tools
// behave like the real ones; nodes can be killed and restarted.
TEST(EmulatorNodes, ToolsStayInsideTheirNode) {
  Kit kit("emutest-nodes");
  ASSERT_EQ(kit.emu("up").status, 0);
  ASSERT_EQ(kit.emu("add-node X --x 0 --y 0 -- sleep 600").status, 0);
  ASSERT_EQ(kit.emu("add-node Y --x 5 --y 0 -- sleep 600").status, 0);

  // busybox killall reaches only the node's own processes.
  ASSERT_TRUE(kit.waitFor("X", "busybox pidof sleep", "2", 10000));
  ASSERT_TRUE(kit.waitFor("Y", "busybox pidof sleep", "2", 10000));
  EXPECT_EQ(kit.exec("X", "busybox killall sleep").status, 0);
  EXPECT_TRUE(kit.waitFor("X", "busybox pidof sleep || echo none", "none", 10000));
  EXPECT_NE(kit.exec("Y", "busybox pidof sleep").status, 1);

  // brctl and ifconfig: a bridge made in X is seen in X only.
  auto r = kit.exec(
      "X", "brctl addbr br0 && brctl addif br0 eth0 && ifconfig br0 up && brctl show && ifconfig");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("br0"), std::string::npos);
  EXPECT_NE(r.out.find("eth0"), std::string::npos);
  EXPECT_EQ(kit.exec("Y", "brctl show").out.find("br0"), std::string::npos);

  // Module tools.
  r = kit.exec("X", "insmod /ext/demo/wifi/nosuch.ko");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("could not load module"), std::string::npos) << r.out;
  r = kit.exec("X", "touch /tmp/other.ko && insmod /tmp/other.ko");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Invalid module format"), std::string::npos) << r.out;
  for (const char* m : {"llc.ko", "stp.ko", "bridge.ko"})
    EXPECT_EQ(kit.exec("X", std::string("insmod /ext/demo/wifi/") + m).status, 0) << m;
  r = kit.exec("X", "insmod " + kDriver +
                        " && cat /sys/class/net/wlan0/address /sys/class/net/p2p0/address");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string macs = r.out;
  EXPECT_NE(kit.exec("X", "insmod " + kDriver).out.find("File exists"), std::string::npos);
  EXPECT_EQ(kit.exec("X", "rmmod " + kDriver + " && ls /sys/class/net").out.find("wlan0"),
            std::string::npos);
  EXPECT_NE(kit.exec("X", "rmmod " + kDriver).out.find("not currently loaded"), std::string::npos);
  EXPECT_EQ(kit.exec("X", "insmod " + kDriver +
                              " && cat /sys/class/net/wlan0/address /sys/class/net/p2p0/address")
                .out,
            macs);  // stable MACs
  // Y without the driver: the wireless requests find no device.
  EXPECT_NE(kit.exec("Y", "iwconfig wlan0").status, 0);

  // A killed node takes everything in it along; a restart runs its application again.
  ASSERT_EQ(kit.emu("kill X").status, 0);
  EXPECT_NE(kit.exec("X", "true").status, 0);
  ASSERT_EQ(kit.emu("restart X").status, 0);
  std::string seen;
  EXPECT_TRUE(kit.waitFor("X", "busybox pidof sleep", "2", 10000, &seen)) << seen;
  EXPECT_EQ(kit.exec("X", "ls /sys/class/net").out.find("wlan0"),
            std::string::npos);  // driver not loaded

  r = kit.down();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(leftovers(kit.name()), "");
}
