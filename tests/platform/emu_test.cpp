// The platform layer inside a node of the kit emulator: the emulated driver
// behind libiw, the emulated hostapd and wpa_supplicant, and the real wpa_cli,
// ifconfig, brctl, busybox and grep. The kit is taken down on every path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs that share a host set CORVEL_TEST_KIT_PREFIX so their kits never clash.
std::string KitName() {
  const char* prefix = std::getenv("CORVEL_TEST_KIT_PREFIX");
  return std::string(prefix ? prefix : "") + "platemu";
}
const std::string kKit = KitName();
const char* const kSsid = "Home 'x' $(y) `z`;";
const char* const kPsk = "se\"cret 12";

// Runs a program without a shell; its stdout and stderr.
std::string Capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";  // only the child's 1 and 2 hold it
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

std::string Emu(const std::vector<std::string>& args) {
  std::vector<std::string> argv{CORVEL_EMU_CLI, "--kit", kKit};
  argv.insert(argv.end(), args.begin(), args.end());
  return Capture(argv);
}

class Kit {
 public:
  Kit() {
    Emu({"down", "--purge"});  // whatever an interrupted run left
    up_ = Emu({"up"});
  }
  ~Kit() { Emu({"down", "--purge"}); }
  std::string up_;
};

TEST(PlatformInEmulator, ChipFunctionsAgainstEmulatedNode) {
  if (geteuid() != 0) GTEST_SKIP() << "the emulator needs root";
  Kit kit;
  Emu({"add-router", "R", "--ssid", kSsid, "--psk", kPsk, "--channel", "6", "--x", "5", "--y",
       "0"});
  Emu({"add-node", "N", "--x", "0", "--y", "0"});
  const std::string out = Emu({"exec", "N", "--", EMU_PROBE, kSsid, kPsk});

  std::map<std::string, std::string> result;
  std::vector<std::string> scans;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '@') continue;
    const size_t eq = line.find('=');
    const std::string key = line.substr(1, eq - 1), value = line.substr(eq + 1);
    if (key == "scan")
      scans.push_back(value);
    else
      result[key] = value;
  }
  SCOPED_TRACE(kit.up_ + out);
  EXPECT_EQ(result["init"], "0");
  EXPECT_EQ(result["bridge"], "0");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].rfind(std::string(kSsid) + "|6|-", 0), 0u);
  EXPECT_EQ(result["rssi"], "0");
  const int best = std::stoi(result["best"]);
  EXPECT_GE(best, 1);
  EXPECT_LE(best, 11);
  EXPECT_EQ(result["setap"], "0");
  EXPECT_EQ(result["apstart"], "0");
  EXPECT_EQ(result["checkap"], "0");
  EXPECT_EQ(result["insert"], "0");
  EXPECT_EQ(result["connect"], "0");
  EXPECT_EQ(result["stastart"], "0");
  EXPECT_EQ(result["link"], "0");
  const std::string signal = scans[0].substr(scans[0].rfind('|') + 1);
  const std::string& router = result["router"];  // "0|<17-character BSSID>|channel|signal"
  ASSERT_GE(router.size(), 19u);
  EXPECT_EQ(router.substr(0, 2), "0|");
  EXPECT_EQ(router.substr(19), "|6|" + signal);
  EXPECT_EQ(result["stastop"], "0");
  EXPECT_EQ(result["linkafter"], "-4") << "no daemon answers: as wpa_cli status would";
  EXPECT_EQ(result["apstop"], "0");
  EXPECT_EQ(result["checkapafter"], "-1");
  EXPECT_EQ(out.find(kPsk), std::string::npos) << "the passphrase is never printed";
}

}  // namespace
