/*
 * Replaces the layer's sleep and clock hooks with a recorder: each requested sleep is logged with
 * whether the layer's mutex was held, and NowMs stays at 0. PlatformTest::SetUp builds bin, ko and
 * conf in a fresh temporary directory. It writes shell scripts there that append their name and
 * arguments to calls.log, puts bin first on PATH, and exports CORVEL_TEST_DIR so the scripts know
 * where to log. TearDown restores PATH. Output capture wraps gtest's stdout/stderr redirection,
 * veth pairs are made and deleted through ip, and the fake control socket answers from its own
 * thread.
 */
#include "tests/platform/support.h"

#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/internal.h"
#include "platform/seam.h"

extern char** environ;

namespace {
// g_sleepLock guards both records, because Sleeps() may read them while another thread is
// recording.
std::mutex g_sleepLock;
std::vector<int> g_sleeps;
int g_sleepsUnderLock = 0;
}  // namespace

// The virtual clock: the layer's waits are recorded, not slept.
namespace corvel {
namespace sys {
void SleepMs(int ms) {
  // Every wait of the layer runs on the calling test's thread; the layer's
  // lock taken there means the wait would stall every other locked call.
  const bool underLock = pthread_mutex_trylock(&mutex) != 0;
  if (!underLock) pthread_mutex_unlock(&mutex);
  std::lock_guard<std::mutex> lock(g_sleepLock);
  g_sleeps.push_back(ms);
  g_sleepsUnderLock += underLock;
}
long long NowMs() { return 0; }
bool PathExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}
}  // namespace sys
}  // namespace corvel

namespace ptest {

bool g_sandboxed = false;

// Returns a copy taken under the lock, so callers can compare it while the layer keeps recording.
std::vector<int> Sleeps() {
  std::lock_guard<std::mutex> lock(g_sleepLock);
  return g_sleeps;
}

int SleepsUnderPlatformLock() {
  std::lock_guard<std::mutex> lock(g_sleepLock);
  return g_sleepsUnderLock;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// posix_spawnp searches PATH, so during a test the bin scripts are found first. waitpid is retried
// only on EINTR. A failed spawn or a signal death returns −1.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The exec argument array is char* const[], hence the cast; the strings themselves are only
  // read.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
  // mkdtemp fills in the XXXXXX in place and creates the directory, so each fixture gets its own
  // tree.
  char tmpl[] = "/tmp/corvel-platform-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Records its arguments; `extra` runs after that.
void WriteTool(const std::string& bin, const std::string& name, const std::string& extra) {
  // The script writes its name and then each argument prefixed by '|' on one line of calls.log. So
  // "wpa_cli -p d" is logged as "wpa_cli|-p|d". The extra text runs after that.
  const std::string path = bin + "/" + name;
  WriteFile(path,
            "#!/bin/sh\n"
            "{ printf '%s' '" +
                name +
                "'; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } "
                ">> \"$CORVEL_TEST_DIR/calls.log\"\n" +
                extra);
  // 0755 makes the script executable so PATH lookup finds it.
  chmod(path.c_str(), 0755);
}

}  // namespace

void PlatformTest::SetUp() {
  const std::string bin = Path("bin");
  // The directories are created in a fresh TempDir, and mkdir results are not checked.
  for (const char* sub : {"bin", "ko", "conf"}) mkdir(Path(sub).c_str(), 0755);
  // The driver module "creates" wlan0 and p2p0 when its file exists.
  WriteTool(bin, "insmod",
            "case \"$1\" in *qx7180c_wifi_usb.ko)\n"
            "  [ -f \"$1\" ] || exit 1\n"
            "  ip link add wlan0 type veth peer name pw0\n"
            "  ip link add p2p0 type veth peer name pp0 ;;\n"
            "esac\n");
  for (const char* tool : {"rmmod", "hostapd", "wpa_supplicant", "udhcpc"})
    WriteTool(bin, tool, "");
  // wpa_cli -p DIR -i wlan0 COMMAND [N]
  WriteTool(bin, "wpa_cli",
            "f=\"$CORVEL_TEST_DIR/wpa_cli.$5\"\n[ -f \"$f\" ] && cat \"$f\"\nexit 0\n");
  // brctl logs its call and then hands off to the system's brctl, so bridge commands really take
  // effect inside the sandbox.
  WriteTool(bin, "brctl", "exec /usr/sbin/brctl \"$@\"\n");

  const char* path = getenv("PATH");
  // TearDown puts this value back. When PATH was unset a default is saved, so TearDown sets PATH
  // instead of unsetting it.
  oldPath_ = path ? path : "/usr/bin:/bin";
  setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
  setenv("CORVEL_TEST_DIR", dir_.path().c_str(), 1);
  // Points the layer's module and configuration directories at the scratch ko and conf.
  corvel::platform::SetDirectories(KoDir().c_str(), ConfDir().c_str());
  std::lock_guard<std::mutex> lock(g_sleepLock);
  // Only the list of sleeps is cleared per test. The under-lock count keeps growing, so callers
  // compare it with a value read before the action.
  g_sleeps.clear();
}

void PlatformTest::TearDown() {
  setenv("PATH", oldPath_.c_str(), 1);
  unsetenv("CORVEL_TEST_DIR");
}

// Reads calls.log afresh on every call. A missing log reads as empty text and gives no calls.
std::vector<std::string> PlatformTest::Calls() const {
  std::vector<std::string> calls;
  std::istringstream in(ReadFile(Path("calls.log")));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

Captured::Captured() {
  // Flushing first keeps text buffered before the capture out of the captured output.
  fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
}

Captured::~Captured() { Stop(); }

std::string Captured::Stop() {
  // active_ makes Stop run once, so the destructor after an explicit Stop keeps out and err as
  // recorded.
  if (active_) {
    active_ = false;
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
  return out + err;
}

Veth::Veth(const std::string& name, const std::string& peer, bool up, bool peerUp) : name_(name) {
  // A failed add is reported as a test failure, but construction goes on and still sets both link
  // states.
  EXPECT_EQ(RunProgram({"ip", "link", "add", name, "type", "veth", "peer", "name", peer}), 0)
      << name;
  SetState(name, up);
  SetState(peer, peerUp);
}

// Deleting one end of a veth pair removes its peer too.
Veth::~Veth() { RunProgram({"ip", "link", "del", name_}); }

void Veth::SetState(const std::string& ifname, bool up) const {
  RunProgram({"ip", "link", "set", ifname, up ? "up" : "down"});
}

FakeControlSocket::FakeControlSocket(const std::string& dir, const std::string& status)
    : path_(dir + "/wlan0"), status_(status) {
  // SOCK_CLOEXEC keeps this socket from being inherited by commands the layer execs during the
  // test.
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Copying at most size − 1 bytes into the zeroed address leaves sun_path terminated.
  strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << path_;
  // The thread starts only after bind, so a client can send as soon as the constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

FakeControlSocket::~FakeControlSocket() {
  // Serve checks stop_ at least every 20 ms (the poll timeout), so the join returns quickly.
  stop_ = true;
  thread_.join();
  close(fd_);
  unlink(path_.c_str());
}

void FakeControlSocket::Serve() {
  while (!stop_) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    // Polling with a timeout instead of blocking in recvfrom lets the loop notice stop_. Timeouts
    // and errors just loop again.
    if (poll(&pfd, 1, 20) <= 0) continue;
    char buf[256];
    struct sockaddr_un from;
    socklen_t fromLen = sizeof from;
    ssize_t n =
        recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
    // A failed receive gives an empty request, which matches neither command and is ignored.
    const std::string request(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (request == "STATUS" || request == "LIST_NETWORKS") {
      // Only STATUS and LIST_NETWORKS are counted, letting a test check that exactly one query
      // reached the socket.
      ++requests_;
      const struct sockaddr* to = reinterpret_cast<struct sockaddr*>(&from);
      // An event datagram goes out before the reply, so the client must skip it to reach the
      // answer. 27 is the length of this literal, trailing space included.
      sendto(fd_, "<3>CTRL-EVENT-SCAN-STARTED ", 27, 0, to, fromLen);
      sendto(fd_, status_.data(), status_.size(), 0, to, fromLen);
    }
  }
}

}  // namespace ptest
