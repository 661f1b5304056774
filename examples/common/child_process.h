// Child processes the application owns (DHCP client and server): started
// with posix_spawn and an argument vector (no shell), in their own process
// group so a terminal's Ctrl-C does not reach them before the application
// has stopped them in order, reaped by pid only (the library waits for its
// own children; a wait for any child would steal their status).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvel_app {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { stop(); }

  // Starts argv[0] (searched on PATH). stdin is /dev/null; stdout and
  // stderr go to `outputPath` (appended) or are inherited when it is
  // empty. Returns "" or an error text.
  std::string start(const std::vector<std::string>& argv, const std::string& outputPath = "");

  // True while the process runs; reaps it once it has ended.
  bool running();
  pid_t pid() const { return pid_; }
  // Wait status of the ended process (valid after running() turned false).
  int exitStatus() const { return status_; }

  // SIGTERM, up to `grace` for it to end, then SIGKILL; always reaps.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// "exited 1", "killed by signal 9".
std::string describeWaitStatus(int status);

}  // namespace corvel_app
