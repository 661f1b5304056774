// The emulated hostapd and wpa_supplicant as processes, driven by the real
// wpa_cli and ifconfig, against a fake air. Each test runs in a
// private network namespace (root needed) and kills whatever it started there.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "air_client.h"
#include "emu_util.h"
#include "fake_air.h"
#include "wait_until.h"

// Children are spawned with this environment, so they inherit CORVEL_EMU_DIR and CORVEL_EMU_NODE
// as set in SetUp.
extern char** environ;

namespace corvel_emu {
namespace {

using namespace std::chrono_literals;

const char* const kSecret = "S3cretPass";
const char* const kApBssid = "02:00:00:00:bb:01";

// The link text of /proc/<pid>/ns/net identifies a network namespace; two processes share one
// exactly when the texts are equal. An unreadable link gives an empty string, which never matches
// a recorded namespace.
std::string netnsId(const std::string& pid) {
  char buf[64];
  ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The result of readFile is ignored, so a missing or unreadable file reads as empty.
std::string readText(const std::string& path) {
  std::string s;
  readFile(path, &s);
  return s;
}

// Polls `pred` for at most `limit` (a generous bound).
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  return corvel_test::WaitUntil(pred, limit);
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class DaemonTest : public ::testing::Test {
 protected:
  // The host's namespace is recorded before unshare, so later scans can tell the two apart and
  // never act on host processes.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    hostNetns_ = netnsId("self");
    ASSERT_FALSE(hostNetns_.empty());
    // From here on, interfaces created by the test and every daemon it spawns live only in the
    // private namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ASSERT_NE(netnsId("self"), hostNetns_);
    privateNetns_ = netnsId("self");
    char tmpl[] = "/tmp/corvel-daemons-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Spawned daemons get the work directory and node name through the environment.
    dir_ = tmpl;
    ::setenv("CORVEL_EMU_DIR", dir_.c_str(), 1);
    ::setenv("CORVEL_EMU_NODE", "node1", 1);
    air_ = std::make_unique<FakeAir>(dir_);
  }

  // Daemons are killed before the fake air and the directory they were given are removed.
  void TearDown() override {
    killNamespaceProcesses();
    air_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Every process left in this test's namespace (daemons detach, so they
  // are not all our children).
  std::vector<pid_t> namespaceProcesses(const std::string& comm = "") {
    std::vector<pid_t> out;
    const std::string& ns = privateNetns_;
    // If SetUp stopped before unshare, or the namespace did not change, nothing is listed, so
    // TearDown kills nothing.
    if (ns.empty() || ns == hostNetns_) return out;  // never touch the host's processes
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // Only numeric /proc entries are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::atoi(name.c_str());
      // The test process is itself in the namespace and must not kill itself.
      if (pid == ::getpid() || netnsId(name) != ns) continue;
      std::string c = readText("/proc/" + name + "/comm");
      // The comm file ends in a newline, which is stripped before comparing names.
      if (!c.empty() && c.back() == '\n') c.pop_back();
      if (comm.empty() || c == comm) out.push_back(pid);
    }
    ::closedir(d);
    return out;
  }

  // Own children are reaped after SIGKILL. Detached daemons are not children, so the method then
  // waits up to 5 s for the namespace to empty.
  void killNamespaceProcesses() {
    for (pid_t pid : namespaceProcesses()) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    children_.clear();
    waitFor([&] { return namespaceProcesses().empty(); }, 5s);
  }

  // stdout is opened on daemon.log in append mode and stderr is duplicated onto it. All children
  // therefore write one shared log, which tests later scan for the secret. Returns -1 when the
  // spawn fails.
  pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/daemon.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    children_.push_back(pid);
    return pid;
  }

  // Written owner-only because configurations carry the passphrase.
  void writeConf(const std::string& name, const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(dir_ + "/" + name, text, 0600));
  }

  int sh(const std::string& cmd, std::string* out = nullptr) {
    return runCommand({"sh", "-c", cmd}, out);
  }

  std::string hostNetns_;
  std::string privateNetns_;  // set once this test runs in its own namespace
  std::string dir_;
  std::unique_ptr<FakeAir> air_;
  std::vector<pid_t> children_;
};

// ---------------------------------------------------------------- wpa_supplicant

class WpaSupplicantTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // Nothing more is set up when the base skipped or failed, since there is no private namespace
    // to add interfaces to.
    if (IsSkipped() || HasFatalFailure()) return;
    // A tap device named wlan0 gives the daemon an interface to attach to.
    ASSERT_EQ(sh("ip tuntap add wlan0 mode tap"), 0);
    ctrl_ = dir_ + "/ctrl";
  }

  // The station's configuration as the library leaves it: one network block.
  void start(bool open, const std::string& passphrase = kSecret) {
    // An open network gets key_mgmt=NONE with psk commented out; a secured one gets a quoted psk
    // with key_mgmt commented out.
    writeConf("wpa_supplicant.conf",
              "ctrl_interface=" + ctrl_ + "\nupdate_config=1\nnetwork={\n\tssid=\"Kit Net\"\n" +
                  (open ? "\t#psk=\n\tkey_mgmt=NONE\n"
                        : "\tpsk=\"" + passphrase + "\"\n\t#key_mgmt=NONE\n") +
                  "}\n");
    // The argument list repeats "-i wlan0" and carries -b and -dddd; the daemon must accept it as
    // given.
    pid_ = spawn({CORVEL_EMU_WPA_SUPPLICANT, "-Dnl80211", "-i", "wlan0", "-c",
                  dir_ + "/wpa_supplicant.conf", "-i", "wlan0", "-bbr0", "-dddd"});
    ASSERT_GT(pid_, 0);
    // The daemon counts as ready once its control socket answers PONG.
    ASSERT_TRUE(waitFor([&] { return cli({"ping"}) == "PONG\n"; }));
  }

  void addAp(bool wpa, const std::string& passphrase = kSecret) {
    FakeAir::Ap ap;
    ap.ssid = "Kit Net";
    ap.wpa = wpa;
    // An open access point carries no passphrase.
    ap.passphrase = wpa ? passphrase : "";
    air_->setAp(kApBssid, ap);
  }

  std::string cli(const std::vector<std::string>& args) { return cliAt(ctrl_, "wlan0", args); }

  static std::string cliAt(const std::string& ctrl, const std::string& ifname,
                           const std::vector<std::string>& args) {
    // Runs wpa_cli against the given socket directory and interface. Its exit status is ignored
    // and only the output is returned.
    std::vector<std::string> argv = {"wpa_cli", "-p", ctrl, "-i", ifname};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    runCommand(argv, &out);
    return out;
  }

  std::string wpaState() {
    std::string s = cli({"status"});
    size_t p = s.find("wpa_state=");
    // The value starts 10 characters after "wpa_state=". If no newline follows, find yields npos,
    // the count wraps to a huge value, and substr simply takes the rest.
    return p == std::string::npos ? "" : s.substr(p + 10, s.find('\n', p) - p - 10);
  }

  // Waits for the state; on failure tells what was seen instead.
  ::testing::AssertionResult reaches(const std::string& state) {
    std::string seen;
    // The last state seen is kept, so a timeout reports what the daemon actually showed.
    if (waitFor([&] { return (seen = wpaState()) == state; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wpa_state stayed '" << seen << "', not " << state;
  }

  std::string ctrl_;
  pid_t pid_ = -1;
};

TEST_F(WpaSupplicantTest, JoinsAndAnswersTheRealWpaCli) {
  addAp(true);
  start(false);
  ASSERT_TRUE(reaches("COMPLETED"));
  // The process name must be "wpa_supplicant" for killall by name to find it.
  EXPECT_EQ(readText("/proc/" + std::to_string(pid_) + "/comm"), "wpa_supplicant\n");

  std::string status = cli({"status"});
  EXPECT_TRUE(contains(status, std::string("bssid=") + kApBssid + "\n")) << status;
  EXPECT_TRUE(contains(status, "\nfreq=2437\n")) << status;
  EXPECT_TRUE(contains(status, "\nssid=Kit Net\n")) << status;
  EXPECT_TRUE(contains(status, "\nkey_mgmt=WPA2-PSK\n")) << status;
  EXPECT_TRUE(contains(status, "\naddress=")) << status;

  EXPECT_EQ(cli({"scan"}), "OK\n");
  std::string results;
  ASSERT_TRUE(waitFor([&] {
    results = cli({"scan_result"});
    return contains(results, kApBssid);
  }));
  // The header line is followed by one entry, with channel 6 shown as 2437 MHz.
  EXPECT_EQ(results, std::string("bssid / frequency / signal level / flags / ssid\n") + kApBssid +
                         "\t2437\t-45\t[WPA2-PSK-CCMP][ESS]\tKit Net\n");

  // The library adds a network after starting; the file's network stays 0.
  EXPECT_EQ(cli({"add_network"}), "1\n");
  // The joined file network is marked [CURRENT], and a freshly added network has no SSID and
  // starts [DISABLED].
  EXPECT_EQ(
      cli({"list_networks"}),
      "network id / ssid / bssid / flags\n0\tKit Net\tany\t[CURRENT]\n1\t\tany\t[DISABLED]\n");
  EXPECT_EQ(cli({"set_network", "1", "ssid", "\"Other\""}), "OK\n");
  // get_network answers the quoted value with no line end.
  EXPECT_EQ(cli({"get_network", "1", "ssid"}), "\"Other\"");
  EXPECT_EQ(cli({"disable_network", "7"}), "FAIL\n");
  EXPECT_EQ(cli({"raw", "BOGUS_THING"}), "UNKNOWN COMMAND\n");

  std::string log = readText(dir_ + "/daemon.log");
  EXPECT_FALSE(contains(log, kSecret));
  for (const std::string& r : air_->requests())
    EXPECT_FALSE(contains(r, kSecret)) << r;  // hex only
}

// The real daemon runs here with its wired driver: the answers to the
// network-list commands must be the same, byte for byte.
TEST_F(WpaSupplicantTest, AnswersLikeTheRealDaemon) {
  const char* real = "/usr/sbin/wpa_supplicant";
  if (::access(real, X_OK) != 0) GTEST_SKIP() << "no real wpa_supplicant";
  // The real daemon's wired driver needs an interface that is up, separate from wlan0.
  ASSERT_EQ(sh("ip tuntap add eth9 mode tap && ip link set eth9 up"), 0);
  const std::string realCtrl = dir_ + "/real";
  writeConf("real.conf",
            "ctrl_interface=" + realCtrl +
                "\nupdate_config=1\nnetwork={\n\tssid=\"Kit Net\"\n\t#psk=\n\tkey_mgmt=NONE\n}\n");
  // The real daemon logs into the same daemon.log as the emulated one.
  ASSERT_GT(spawn({real, "-Dwired", "-i", "eth9", "-c", dir_ + "/real.conf"}), 0);
  addAp(false);
  start(true);
  ASSERT_TRUE(reaches("COMPLETED"));
  // Both daemons must be COMPLETED first, so network 0 carries the same flags in both answers.
  ASSERT_TRUE(waitFor(
      [&] { return contains(cliAt(realCtrl, "eth9", {"status"}), "wpa_state=COMPLETED"); }));

  // The commands run in order against both daemons, and each one's effect carries into the next.
  // For example, the second "remove_network 1" hits an id that is already gone.
  const std::vector<std::vector<std::string>> commands = {
      {"add_network"},
      {"list_networks"},
      {"set_network", "1", "ssid", "\"Other\""},
      {"get_network", "1", "ssid"},
      {"get_network", "0", "psk"},
      {"get_network", "0", "key_mgmt"},
      {"get_network", "7", "ssid"},
      {"set_network", "7", "ssid", "\"x\""},
      {"set_network", "0", "psk", "\"short\""},
      {"enable_network", "9"},
      {"disable_network", "1"},
      {"remove_network", "1"},
      {"remove_network", "1"},
      {"add_network"},
      {"raw", "FOO"},
      {"ping"},
      {"disable_network", "0"},
      {"list_networks"},
      {"remove_network", "all"},
      {"list_networks"},
      {"add_network"},
  };
  for (const auto& c : commands) {
    std::string mine = cli(c);
    // Answers must match byte for byte; the command name labels a mismatch.
    EXPECT_EQ(mine, cliAt(realCtrl, "eth9", c)) << c.front();
  }
}

TEST_F(WpaSupplicantTest, DisableAndRemoveNetworkLeaveAndStayAway) {
  addAp(true);
  start(false);
  ASSERT_TRUE(reaches("COMPLETED"));
  // The baseline lets the check below demand exactly one new DISASSOC from the disable.
  int leaves = air_->count("DISASSOC node1");
  EXPECT_EQ(cli({"disable_network", "0"}), "OK\n");
  EXPECT_TRUE(reaches("INACTIVE"));
  EXPECT_TRUE(waitFor([&] { return air_->count("DISASSOC node1") == leaves + 1; }));
  EXPECT_EQ(cli({"remove_network", "0"}), "OK\n");
  // A removed id is gone, so a second removal fails.
  EXPECT_EQ(cli({"remove_network", "0"}), "FAIL\n");
  int joins = air_->count("ASSOC ");
  // A scan is followed by a join attempt when a network is eligible. The
  // worker takes scans one after the other, so once a second scan reached
  // the air, the first one's join decision has been made.
  int scans = air_->count("SCAN ");
  for (int i = 1; i <= 2; ++i) {
    // The scan request is repeated until it is answered OK, since it may be refused while the
    // worker is busy.
    ASSERT_TRUE(waitFor([&] { return cli({"scan"}) == "OK\n"; }));
    ASSERT_TRUE(waitFor([&] { return air_->count("SCAN ") >= scans + i; }));
  }
  // With the only network removed, neither scan may lead to a join.
  EXPECT_EQ(air_->count("ASSOC "), joins);
  EXPECT_TRUE(reaches("INACTIVE"));
}

TEST_F(WpaSupplicantTest, ReportsALostAccessPointAndReconnectsWhenItReturns) {
  addAp(true);
  start(false);
  ASSERT_TRUE(reaches("COMPLETED"));
  // Once the access point vanishes from the air, the station must notice and report DISCONNECTED.
  // When it returns, the retries must join it again.
  air_->removeAp(kApBssid);
  EXPECT_TRUE(reaches("DISCONNECTED"));
  addAp(true);
  EXPECT_TRUE(reaches("COMPLETED"));
}

TEST_F(WpaSupplicantTest, WrongPassphraseNeverCompletes) {
  // The access point's key differs from the configured one, so every join must be refused.
  addAp(true, "AnotherKey");
  start(false);
  bool completed = false;
  ASSERT_TRUE(waitFor([&] {
    completed = completed || wpaState() == "COMPLETED";
    // Two ASSOC requests prove the refused join was retried, while every poll records whether
    // COMPLETED was ever shown.
    return air_->count("ASSOC ") >= 2;
  }));
  EXPECT_FALSE(completed);
  std::string st = wpaState();
  EXPECT_TRUE(st == "DISCONNECTED" || st == "SCANNING") << st;
  // An open configuration never tries a secured access point at all.
}

TEST_F(WpaSupplicantTest, OpenNetworkFollowsTheInterfaceState) {
  addAp(false);
  start(true);
  ASSERT_TRUE(reaches("COMPLETED"));
  EXPECT_TRUE(contains(cli({"status"}), "\nkey_mgmt=NONE\n"));
  int leaves = air_->count("DISASSOC node1");
  // Taking the interface down must both report INTERFACE_DISABLED and leave the access point. The
  // DISASSOC count is checked right after the state without waiting, so the leave must precede the
  // state change.
  ASSERT_EQ(sh("ifconfig wlan0 down"), 0);
  EXPECT_TRUE(reaches("INTERFACE_DISABLED"));
  EXPECT_EQ(air_->count("DISASSOC node1"), leaves + 1);
  ASSERT_EQ(sh("ifconfig wlan0 up"), 0);
  EXPECT_TRUE(reaches("COMPLETED"));
}

TEST_F(WpaSupplicantTest, SecondInstanceIsRefusedAndTerminationCleansUp) {
  addAp(true);
  start(false);
  ASSERT_TRUE(reaches("COMPLETED"));
  int leaves = air_->count("DISASSOC node1");
  std::string out;
  // A second instance on the same interface must fail while the first keeps answering.
  EXPECT_NE(runCommand({CORVEL_EMU_WPA_SUPPLICANT, "-Dnl80211", "-i", "wlan0", "-c",
                        dir_ + "/wpa_supplicant.conf"},
                       &out),
            0);
  EXPECT_TRUE(contains(out, "ctrl_iface exists")) << out;
  EXPECT_EQ(cli({"ping"}), "PONG\n");

  // What "busybox killall wpa_supplicant" does in a node: SIGTERM to the
  // process of that name (named here by pid: tests share the PID namespace).
  ASSERT_EQ(namespaceProcesses("wpa_supplicant"), std::vector<pid_t>{pid_});
  ::kill(pid_, SIGTERM);
  int status = 0;
  EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
  // SIGTERM must lead to a clean exit with status 0, removal of the control socket and exactly one
  // DISASSOC.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(ctrl_ + "/wlan0"));
  EXPECT_EQ(air_->count("DISASSOC node1"), leaves + 1);
}

// ---------------------------------------------------------------- hostapd

class HostapdTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The access point interface is a tap device named p2p0, matching the configuration's
    // interface line.
    ASSERT_EQ(sh("ip tuntap add p2p0 mode tap"), 0);
  }

  // The extra text is appended after the template, so a repeated key there follows the template's
  // own line.
  static std::string conf(const std::string& extra = "", const std::string& iface = "p2p0") {
    return "interface=" + iface +
           "\ndriver=nl80211\nssid=Kit Net\nhw_mode=g\nchannel=11\n#ht_capab=[HT40-]\n"
           "#beacon_int=200\nignore_broadcast_ssid=0\nwpa=2\nwpa_passphrase=S3cretPass\n"
           "wpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n#special=0\n" +
           extra;
  }

  // With -B the command returns after the configuration check and daemonizing, so its exit status
  // reports whether the configuration was accepted.
  int runHostapd(std::string* out) {
    return runCommand({CORVEL_EMU_HOSTAPD, dir_ + "/hostapd.conf", "-B", "-ddddd"}, out);
  }

  bool monListed() {
    std::string out;
    sh("ifconfig | grep mon.", &out);
    // Only output that starts with "mon.p2p0:" (9 characters) counts as the monitor interface
    // being listed.
    return out.compare(0, 9, "mon.p2p0:") == 0;
  }
};

TEST_F(HostapdTest, DaemonServesTheAccessPointUntilTerminated) {
  writeConf("hostapd.conf", conf());
  std::string out;
  ASSERT_EQ(runHostapd(&out), 0) << out;
  EXPECT_FALSE(contains(out, kSecret));
  // The first air request carries node, channel and two flags, with SSID and passphrase
  // hex-encoded only, so the plain secret never crosses the air.
  EXPECT_EQ(air_->requests().at(0),
            "AP_START node1 11 1 0 " + hexEncode("Kit Net") + " " + hexEncode(kSecret));
  // After daemonizing exactly one hostapd process remains in the namespace.
  EXPECT_EQ(namespaceProcesses("hostapd").size(), 1u);
  EXPECT_TRUE(monListed());

  // The interface is taken while the first one runs.
  EXPECT_NE(runHostapd(&out), 0);
  // The refused second run must never reach the air.
  EXPECT_EQ(air_->count("AP_START"), 1);

  // As "busybox killall hostapd" in a node, by pid: tests share the PID namespace.
  for (pid_t pid : namespaceProcesses("hostapd")) ::kill(pid, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return namespaceProcesses("hostapd").empty(); }));
  // Termination must stop the access point once and remove the monitor interface.
  EXPECT_EQ(air_->count("AP_STOP node1"), 1);
  EXPECT_FALSE(monListed());
}

TEST_F(HostapdTest, BadConfigurationFailsBeforeDaemonizing) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {conf("wpa_passphrase=short7\n"), "invalid WPA passphrase length 6"},
      {conf("channel=36\n"), "Channel 36"},
      {conf("", "p2p9"), "p2p9"},
  };
  for (const Case& c : cases) {
    writeConf("hostapd.conf", c.text);
    std::string out;
    EXPECT_NE(runHostapd(&out), 0);
    EXPECT_TRUE(contains(out, c.message)) << out;
    EXPECT_FALSE(contains(out, kSecret)) << out;
  }
  // None of the failing runs may reach the air, leave a process behind or create a monitor
  // interface.
  EXPECT_EQ(air_->count("AP_START"), 0);
  EXPECT_TRUE(namespaceProcesses("hostapd").empty());
  EXPECT_FALSE(monListed());
}

TEST_F(HostapdTest, RestartsAfterAKilledInstance) {
  writeConf("hostapd.conf", conf());
  std::string out;
  ASSERT_EQ(runHostapd(&out), 0) << out;
  // SIGKILL gives the daemon no chance to run handlers, so it cannot stop its access point itself.
  for (pid_t pid : namespaceProcesses("hostapd")) ::kill(pid, SIGKILL);
  // Both the process and its monitor interface must be gone before the restart.
  ASSERT_TRUE(waitFor([&] { return namespaceProcesses("hostapd").empty() && !monListed(); }));
  // The air still carries the dead daemon's access point; a new one takes over.
  EXPECT_EQ(runHostapd(&out), 0) << out;
  EXPECT_TRUE(monListed());
  // The single AP_STOP cannot come from the killed process, so the new instance is the one that
  // sent it.
  EXPECT_EQ(air_->count("AP_STOP node1"), 1);
}

TEST_F(HostapdTest, ExitsWhenItsInterfaceVanishes) {
  writeConf("hostapd.conf", conf());
  std::string out;
  ASSERT_EQ(runHostapd(&out), 0) << out;
  // Deleting the interface under the running daemon must make it exit and leave no monitor
  // interface.
  ASSERT_EQ(sh("ip link del p2p0"), 0);
  EXPECT_TRUE(waitFor([&] { return namespaceProcesses("hostapd").empty(); }));
  EXPECT_FALSE(monListed());
}

}  // namespace
}  // namespace corvel_emu
