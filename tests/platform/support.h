// Test support for the platform layer: a scratch directory with stand-in
// tools on PATH, the virtual clock, output capture and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ptest {

// Set by main(): the tests run as root inside private network, mount and PID
// namespaces, so interfaces, bridges and killall touch nothing outside.
extern bool g_sandboxed;

#define REQUIRE_SANDBOX()                                                           \
  do {                                                                              \
    if (!::ptest::g_sandboxed) GTEST_SKIP() << "needs root and private namespaces"; \
  } while (0)

// Every SleepMs of the layer, in order (nothing really sleeps).
std::vector<int> Sleeps();
// How many of them happened while the layer's `mutex` was held.
int SleepsUnderPlatformLock();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// Runs a program directly (no shell), waits, returns its exit code.
int RunProgram(const std::vector<std::string>& argv);

// A scratch directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Fixture base: a scratch tree
//   <dir>/bin   stand-in insmod, rmmod, hostapd, wpa_supplicant, wpa_cli,
//               udhcpc and a recording brctl in front of the real one
//   <dir>/ko    module directory, <dir>/conf configuration directory
// with bin first on PATH and the layer's directories set to ko and conf.
// Each stand-in appends "name|arg|arg..." to calls.log; wpa_cli prints the
// file wpa_cli.<command> when it exists.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& rel) const { return dir_.path() + "/" + rel; }
  std::string KoDir() const { return Path("ko"); }
  std::string ConfDir() const { return Path("conf"); }
  // Recorded calls of the stand-ins, one "name|arg|..." per line.
  std::vector<std::string> Calls() const;
  void CannedWpaCli(const std::string& command, const std::string& output) const {
    WriteFile(Path("wpa_cli." + command), output);
  }

  TempDir dir_;

 private:
  std::string oldPath_;
};

// Captures what the code under test writes to stdout / stderr.
class Captured {
 public:
  Captured();
  ~Captured();
  std::string Stop();  // stdout + stderr, in that order
  std::string out, err;

 private:
  bool active_ = true;
};

// A veth pair inside the sandbox, deleted with the object. Peer names must
// not contain the names the tests probe: the interface listing matches
// substrings, as grep does.
class Veth {
 public:
  Veth(const std::string& name, const std::string& peer, bool up = true, bool peerUp = true);
  ~Veth();
  Veth(const Veth&) = delete;
  Veth& operator=(const Veth&) = delete;
  void SetState(const std::string& ifname, bool up) const;

 private:
  std::string name_;
};

// wpa_supplicant's end of the control socket <dir>/wlan0: answers STATUS
// and LIST_NETWORKS with an event message first, then the canned reply.
class FakeControlSocket {
 public:
  FakeControlSocket(const std::string& dir, const std::string& status);
  ~FakeControlSocket();
  FakeControlSocket(const FakeControlSocket&) = delete;
  FakeControlSocket& operator=(const FakeControlSocket&) = delete;
  int requests() const { return requests_; }

 private:
  void Serve();
  std::string path_, status_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace ptest
