// Modules, interfaces, bridge and addresses against the real kernel, ip,
// ifconfig, brctl and busybox, inside the test's private namespaces.
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "platform/internal.h"
#include "tests/platform/support.h"
#include "wait_until.h"

using ptest::Captured;
using ptest::RunProgram;
using ptest::Veth;
using ptest::WriteFile;

namespace {

// SetUp skips every test in this fixture when it runs outside the sandbox, because all of them
// touch real interfaces.
class NetifTest : public ptest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    REQUIRE_SANDBOX();
  }
  // Matches a whole recorded call, which is the program and its arguments joined by '|'.
  bool Called(const std::string& call) const {
    std::vector<std::string> calls = Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // rfind with position 0 matches only at the start, so this is a prefix test.
  bool AnyCallStartsWith(const std::string& prefix) const {
    for (const std::string& c : Calls())
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// The checks run in order: a null path, a missing module directory, a missing configuration
// directory, and then the files. A missing wpa_supplicant.conf is reported but not fatal, while a
// missing hostapd.conf stops the call before any insmod. The interfaces created at the end are
// deleted because every test in a run shares one network namespace.
TEST_F(NetifTest, WifiInitChecksDirectoriesFilesAndInterfaces) {
  const std::string ko = KoDir(), conf = ConfDir(), missing = Path("missing");
  const std::string driver = ko + "/qx7180c_wifi_usb.ko";
  Captured cap;
  EXPECT_EQ(Velmo_Wifi_Init(nullptr, conf.c_str()), -1);
  EXPECT_EQ(Velmo_Wifi_Init(missing.c_str(), conf.c_str()), -1);
  EXPECT_EQ(Velmo_Wifi_Init(ko.c_str(), missing.c_str()), -1);
  EXPECT_EQ(Velmo_Wifi_Init(ko.c_str(), conf.c_str()), -1) << "no hostapd.conf";
  EXPECT_TRUE(Calls().empty()) << "nothing loaded before the files are there";
  cap.Stop();
  EXPECT_EQ(cap.out, "ko file path is NULL\nko file path " + missing +
                         " not find\nconf file path " + missing + " not find\nfile not exisit " +
                         conf + "/wpa_supplicant.conf\nfile not exisit " + conf +
                         "/hostapd.conf\n");

  WriteFile(conf + "/hostapd.conf", "");
  Captured cap2;
  EXPECT_EQ(Velmo_Wifi_Init(ko.c_str(), conf.c_str()), -1) << "module file missing: no interfaces";
  cap2.Stop();
  EXPECT_EQ(Calls(), std::vector<std::string>{"insmod|" + driver});
  EXPECT_NE(cap2.out.find("file not exisit " + driver + "\n"), std::string::npos);
  EXPECT_NE(cap2.out.find("ifconfig wlan0 up fail\n"), std::string::npos);

  WriteFile(driver, "");  // without wpa_supplicant.conf it goes on
  Captured cap3;
  EXPECT_EQ(Velmo_Wifi_Init(ko.c_str(), conf.c_str()), 0);
  cap3.Stop();
  EXPECT_EQ(Velmo_Check_NetInterface("wlan0"), 0);
  EXPECT_EQ(Velmo_Check_NetInterface("p2p0"), 0);
  RunProgram({"ip", "link", "del", "wlan0"});
  RunProgram({"ip", "link", "del", "p2p0"});
}

// Only llc.ko exists here, so stp.ko is never loaded and the missing bridge.ko is reported, yet
// br0 is still created. Adding and removing members pass the interface name to brctl as one
// argument. Removing a non-member still gives 0. An interface that does not exist fails before any
// addif.
TEST_F(NetifTest, BridgeInitAddDel) {
  WriteFile(KoDir() + "/llc.ko", "");
  Captured cap;
  EXPECT_EQ(Velmo_Bridge_Init(), 0);
  cap.Stop();
  EXPECT_TRUE(Called("insmod|" + KoDir() + "/llc.ko"));
  EXPECT_FALSE(AnyCallStartsWith("insmod|" + KoDir() + "/stp.ko"));
  EXPECT_TRUE(Called("brctl|addbr|br0"));
  EXPECT_NE(cap.out.find("file not exisit " + KoDir() + "/bridge.ko\n"), std::string::npos);
  EXPECT_NE(cap.out.find("Velmo_Get_IPaddr ip len:0\n"), std::string::npos);
  EXPECT_EQ(Velmo_Check_NetInterface("br0"), 0);

  Veth wlan0("wlan0", "pw0");
  Veth odd("v'\"`;$(id)", "po0");  // a legal interface name full of shell syntax
  char wlan[] = "wlan0", oddName[] = "v'\"`;$(id)", missing[] = "nosuch0";
  EXPECT_EQ(Velmo_Bridge_Add(wlan), 0);
  EXPECT_EQ(Velmo_Bridge_Add(oddName), 0);
  EXPECT_TRUE(Called("brctl|addif|br0|v'\"`;$(id)"));
  EXPECT_EQ(Velmo_Check_BridgeInterface("wlan0"), 0);
  EXPECT_EQ(Velmo_Check_BridgeStaus(oddName), 0);
  EXPECT_EQ(Velmo_Check_BridgeInterface("br0"), 0) << "the bridge's own line";
  EXPECT_EQ(Velmo_Check_BridgeInterface("eth0"), -1);

  EXPECT_EQ(Velmo_Bridge_Del(wlan), 0);
  EXPECT_EQ(Velmo_Check_BridgeInterface("wlan0"), -1);
  EXPECT_EQ(Velmo_Bridge_Del(wlan), 0) << "not a member: still 0";
  EXPECT_EQ(Velmo_Bridge_Del(oddName), 0);

  Captured cap2;
  EXPECT_EQ(Velmo_Bridge_Add(missing), -1);
  cap2.Stop();
  EXPECT_EQ(cap2.out, "set ip addr fail if_name:nosuch0\n");
  EXPECT_FALSE(AnyCallStartsWith("brctl|addif|br0|nosuch0"));
  ASSERT_EQ(pthread_mutex_trylock(&mutex), 0);
  pthread_mutex_unlock(&mutex);
  // br0 is deleted so that the shared namespace starts clean for the next test.
  RunProgram({"ip", "link", "del", "br0"});
}

// The probe is a substring match over the interfaces that are up. A down p2p0 is not listed,
// mon.p2p0 contains "p2p0", and "p2p" matches while "p2p0x" does not.
TEST_F(NetifTest, InterfaceIsUpWhenAListedNameContainsIt) {
  Veth p2p0("p2p0", "pp0", false);
  EXPECT_EQ(Velmo_Check_NetInterface("p2p0"), -1) << "down: not listed";
  {
    Veth mon("mon.p2p0", "pm0");
    EXPECT_EQ(Velmo_Check_NetInterface("p2p0"), 0) << "mon.p2p0 counts";
  }
  EXPECT_EQ(Velmo_Check_NetInterface("p2p0"), -1);
  p2p0.SetState("p2p0", true);
  EXPECT_EQ(Velmo_Check_NetInterface("p2p0"), 0);
  EXPECT_EQ(Velmo_Check_NetInterface("p2p"), 0);
  EXPECT_EQ(Velmo_Check_NetInterface("p2p0x"), -1);
}

// The kernel reads give what `ifconfig | grep` and `brctl show | grep` give:
// 0 when the first line grep keeps contains the name.
int ShellSays(const std::string& listing, const std::string& name) {
  // grep -e keeps a name that starts with '-' from being read as an option, and head keeps only
  // the first matching line.
  const std::string cmd =
      listing + " | grep -e " + corvel::platform::ShellQuote(name) + " | head -n 1";
  const char* line = cmd2_system(cmd.c_str());
  return line != nullptr && strstr(line, name.c_str()) != nullptr ? 0 : -1;
}

// In the grep pattern "mon." the dot matches any character, so lines for zmon0 or xmon qualify as
// well. Only a first letter 'm' on the first such line counts as up.
int ShellSaysApUp() {
  const char* line = cmd2_system("ifconfig | grep mon. | head -n 1");
  return line != nullptr && line[0] == 'm' ? 0 : -1;
}

// This sets up eth0 and wlan0 as members of br0, p2p0 down, and an address labelled eth10:1. eth1
// and eth count as up because eth10 contains them. lo is down in the new namespace. "interfaces"
// is found in brctl's header line.
TEST_F(NetifTest, ProbesAgreeWithTheShellListings) {
  Veth wlan0("wlan0", "pw0"), p2p0("p2p0", "pp0", false), eth0("eth0", "pe0"),
      eth10("eth10", "pe10");
  ASSERT_EQ(RunProgram({"ip", "link", "add", "br0", "type", "bridge"}), 0);
  RunProgram({"ip", "link", "set", "br0", "up"});
  RunProgram({"ip", "link", "set", "eth0", "master", "br0"});
  RunProgram({"ip", "link", "set", "wlan0", "master", "br0"});
  RunProgram({"ip", "addr", "add", "10.0.0.9/24", "dev", "eth10", "label", "eth10:1"});
  const struct {
    const char* name;
    int up;
  } interfaces[] = {{"wlan0", 0}, {"p2p0", -1}, {"eth0", 0}, {"eth1", 0}, {"eth10:1", 0},
                    {"br0", 0},   {"lo", -1},   {"pp0", 0},  {"eth", 0},  {"nosuch0", -1}};
  for (const auto& c : interfaces) {
    EXPECT_EQ(ShellSays("ifconfig", c.name), c.up) << c.name;
    EXPECT_EQ(Velmo_Check_NetInterface(c.name), c.up) << c.name;
  }
  const struct {
    const char* name;
    int listed;
  } bridge[] = {{"eth0", 0},   {"wlan0", 0},      {"p2p0", -1},   {"br0", 0},
                {"eth10", -1}, {"interfaces", 0}, {"nosuch0", -1}};
  for (const auto& c : bridge) {
    EXPECT_EQ(ShellSays("brctl show", c.name), c.listed) << c.name;
    EXPECT_EQ(Velmo_Check_BridgeInterface(c.name), c.listed) << c.name;
  }

  // The first interface line holding "mon" decides, by its first letter.
  Captured quiet;
  // amon0 comes ahead of mon.p2p0 in the listing and so decides with 'a', while zmon0 comes after
  // it and does not.
  const struct {
    std::vector<std::string> up;
    int expected;
  } monitors[] = {{{}, -1},
                  {{"mon.p2p0"}, 0},
                  {{"mon.p2p0", "zmon0"}, 0},
                  {{"mon.p2p0", "amon0"}, -1},
                  {{"xmon"}, -1}};
  for (const auto& c : monitors) {
    // The vector is rebuilt on every pass, so each pass's interfaces are removed before the next
    // case starts.
    std::vector<std::unique_ptr<Veth>> ifs;
    for (size_t i = 0; i < c.up.size(); ++i)
      ifs.push_back(std::make_unique<Veth>(c.up[i], "q" + std::to_string(i)));
    EXPECT_EQ(ShellSaysApUp(), c.expected) << c.up.size();
    EXPECT_EQ(Velmo_Check_Ap(), c.expected) << c.up.size();
  }
  RunProgram({"ip", "link", "del", "br0"});
}

// Each byte prints as two uppercase hex characters padded with a space instead of a zero, so 00
// becomes " 0" and 0a becomes " A", giving 17 characters in all.
TEST_F(NetifTest, MacAddressIsSpacePadded) {
  Veth eth0("eth0", "pe0");
  ASSERT_EQ(RunProgram({"ip", "link", "set", "eth0", "address", "00:0a:1b:c2:0d:ff"}), 0);
  char mac[18];
  EXPECT_EQ(Velmo_Get_MacAddr(mac, "eth0", sizeof mac), 17);
  EXPECT_STREQ(mac, " 0: A:1B:C2: D:FF");
  Captured cap;
  EXPECT_EQ(Velmo_Get_MacAddr(mac, "nosuch0", sizeof mac), -1);
  cap.Stop();
  EXPECT_EQ(cap.err.rfind("ioctl: ", 0), 0u);
}

// Without an address, the call gives -1, leaves the buffer untouched and reports the error only on
// the first failure after an address was last seen. After the flush, the error is reported again.
TEST_F(NetifTest, AddressesSetAndRead) {
  Veth eth0("eth0", "pe0");
  char ip[32] = "keep";
  Captured cap;
  EXPECT_EQ(Velmo_Get_IPaddr("eth0", ip), -1) << "no address yet";
  cap.Stop();
  EXPECT_STREQ(ip, "keep");
  EXPECT_EQ(cap.err.rfind("ioctl error: ", 0), 0u);
  // Still no address: said once, not at every read.
  Captured again;
  EXPECT_EQ(Velmo_Get_IPaddr("eth0", ip), -1);
  again.Stop();
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(Velmo_Set_NetStaticIp("10.9.8.7", "eth0"), 0);
  EXPECT_EQ(Velmo_Get_IPaddr("eth0", ip), 0);
  EXPECT_STREQ(ip, "10.9.8.7");
  // The address goes: said again.
  RunProgram({"ip", "addr", "flush", "dev", "eth0"});
  Captured lost;
  EXPECT_EQ(Velmo_Get_IPaddr("eth0", ip), -1);
  lost.Stop();
  EXPECT_EQ(lost.err.rfind("ioctl error: ", 0), 0u);
  EXPECT_EQ(Velmo_Set_NetStaticIp("10.9.8.7", "nosuch0"), -1);
}

// Detect_Ethtool first brings eth0 up, and after that its carrier follows the peer pe0. An unknown
// interface gives -2 and the driver error message.
TEST_F(NetifTest, WiredCarrierFollowsThePeer) {
  Veth eth0("eth0", "pe0", false);
  EXPECT_EQ(Velmo_Detect_Ethtool("eth0"), 0) << "eth0 is brought up first";
  EXPECT_EQ(Velmo_Check_NetInterface("eth0"), 0);
  eth0.SetState("pe0", false);
  EXPECT_EQ(Velmo_Detect_Ethtool("eth0"), -1);
  eth0.SetState("pe0", true);
  EXPECT_EQ(Velmo_Detect_Ethtool("eth0"), 0);
  Captured cap;
  EXPECT_EQ(Velmo_Detect_Ethtool("nosuch0"), -2);
  cap.Stop();
  EXPECT_EQ(cap.out, "[ETHTOOL]ETHTOOL_GLINK failed: No such device\n");
}

// The supervision loops ask these every second: they must start nothing.
TEST_F(NetifTest, IdleProbesStartNoProcess) {
  // ns_last_pid holds the last PID given out in this namespace, so an unchanged value after both
  // passes means no process was started. The fake supplicant counts one request per pass.
  Veth wlan0("wlan0", "pw0"), p2p0("p2p0", "pp0"), eth0("eth0", "pe0"), mon("mon.p2p0", "pm0");
  ASSERT_EQ(RunProgram({"ip", "link", "add", "br0", "type", "bridge"}), 0);
  ASSERT_EQ(RunProgram({"ip", "link", "set", "p2p0", "master", "br0"}), 0);
  const std::string ctrl = Path("ctrl");
  mkdir(ctrl.c_str(), 0755);
  WriteFile(ConfDir() + "/wpa_supplicant.conf", "ctrl_interface=" + ctrl + "\n");
  ptest::FakeControlSocket supplicant(ctrl, "wpa_state=COMPLETED\n");
  const std::string lastPid = "/proc/sys/kernel/ns_last_pid";
  const std::string before = ptest::ReadFile(lastPid);
  Captured cap;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Velmo_Check_NetInterface("wlan0"), 0);
    EXPECT_EQ(Velmo_Check_Ap(), 0);
    EXPECT_EQ(Velmo_Check_BridgeInterface("p2p0"), 0);
    EXPECT_EQ(Velmo_Check_BridgeStaus("eth0"), -1);
    EXPECT_EQ(Velmo_Check_StaLinkStatus(), 0);
    EXPECT_EQ(Velmo_Detect_Ethtool("eth0"), 0);
    char text[32];
    EXPECT_EQ(Velmo_Get_MacAddr(text, "p2p0", 18), 17);
    EXPECT_EQ(Velmo_Get_IPaddr("br0", text), -1);
    Velmo_Get_DriverLinkStatus();
    Velmo_Get_WifiRate();
  }
  cap.Stop();
  EXPECT_EQ(ptest::ReadFile(lastPid), before);
  EXPECT_EQ(supplicant.requests(), 2);
  RunProgram({"ip", "link", "del", "br0"});
}

// udhcpc may start after the call returns, so the test polls Calls() every 10 ms for up to 5
// seconds.
TEST_F(NetifTest, DynamicAddressRestartsTheClient) {
  Veth eth0("eth0", "pe0");
  EXPECT_EQ(VElmo_Set_NetDynamicIP("eth0"), 0);
  EXPECT_TRUE(corvel_test::WaitUntil([this] { return Called("udhcpc|-i|eth0"); },
                                     std::chrono::seconds(5), std::chrono::milliseconds(10)));
}

// The four rmmod calls are recorded in the order llc, stp, bridge, then the wifi driver.
TEST_F(NetifTest, ModulesUnloadInLoadOrder) {
  EXPECT_EQ(Velmo_Wifi_uInit(), 0);
  const std::string ko = KoDir() + "/";
  EXPECT_EQ(Calls(), (std::vector<std::string>{"rmmod|" + ko + "llc.ko", "rmmod|" + ko + "stp.ko",
                                               "rmmod|" + ko + "bridge.ko",
                                               "rmmod|" + ko + "qx7180c_wifi_usb.ko"}));
}

}  // namespace
