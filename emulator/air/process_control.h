// Starting and stopping the nodes' sandboxes. A node's init is cloned by
// the air's main thread (the Spawner); this side asks for it, wires the
// node's eth0, lets the init go on, and waits for inits to end.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "air_net.h"
#include "logger.h"
#include "node_registry.h"

namespace corvel_emu {

// What the air needs from its host process to start a node sandbox.
struct SpawnRequest {
  std::vector<std::string> argv;  // corvel-emu-init command line
  std::string logPath;
};
struct SpawnResult {
  pid_t pid = -1;
  int syncFd = -1;  // write one byte to let the node's init go on
  std::string error;
};
using Spawner = std::function<SpawnResult(const SpawnRequest&)>;

struct AirConfig {
  std::string kit;
  std::string stateDir;
  std::string libexecDir;  // corvel-emu-init, libcorvel_emu_driver.so, bin/
};

class ProcessControl {
 public:
  ProcessControl(const AirConfig& cfg, Logger& log, Spawner spawner, NodeRegistry& reg, AirNet& net)
      : cfg_(cfg), log_(log), spawner_(std::move(spawner)), reg_(reg), net_(net) {}

  // Starts the node's sandbox. `lk` (the air's lock, held) is let go while
  // the main thread clones the node: it needs the lock for its own work
  // meanwhile.
  bool start(const std::string& name, std::unique_lock<std::mutex>& lk, std::string* err);
  // SIGKILL to the node's init, then waits (lock let go) until its end is
  // recorded; false when it does not end within a few seconds.
  bool kill(Node& n, std::unique_lock<std::mutex>& lk);
  // Kills every node and waits (lock let go) until their ends are recorded.
  void killAll(std::unique_lock<std::mutex>& lk);
  // A node's init ended (called with the lock held): records it and wakes
  // the waiters. Returns the node, or null for another child.
  Node* exited(pid_t pid, int status);

 private:
  const AirConfig& cfg_;
  Logger& log_;
  Spawner spawner_;
  NodeRegistry& reg_;
  AirNet& net_;
  std::condition_variable ended_;
};

}  // namespace corvel_emu
