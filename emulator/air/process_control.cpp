/*
 * Manages the lifecycle of a node's sandbox under the air's lock. start asks the spawner for a
 * cloned init, wires its eth0 and cable, and then releases the init through its sync fd. kill and
 * killAll send SIGKILL and sleep on ended_ until exited, which runs with the lock held, sets
 * initPid to 0. The starting flag marks a node whose spawn is in progress while the lock is let
 * go, so concurrent requests can see it.
 */
#include "process_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "emu_util.h"

namespace corvel_emu {

namespace {
// An init killed with SIGKILL is reaped within milliseconds; this bounds
// the wait for one stuck in the kernel.
constexpr std::chrono::seconds kStopBound{3};
}  // namespace

bool ProcessControl::start(const std::string& name, std::unique_lock<std::mutex>& lk,
                           std::string* err) {
  Node* n = reg_.find(name);
  if (!n || n->starting) {
    *err = "node is starting";
    return false;
  }
  std::string nodeDir = cfg_.stateDir + "/nodes/" + n->name;
  makeDirs(nodeDir);
  SpawnRequest req;
  req.logPath = nodeDir + "/node.log";
  req.argv = {cfg_.libexecDir + "/corvel-emu-init",
              "--state",
              cfg_.stateDir,
              "--node",
              n->name,
              "--config",
              n->configDir,
              "--libexec",
              cfg_.libexecDir,
              "--"};
  req.argv.insert(req.argv.end(), n->appArgv.begin(), n->appArgv.end());
  // starting is set before the lock is let go because the spawner's thread needs the lock
  // meanwhile. Afterwards the node is looked up again by name, since it may have been erased while
  // unlocked.
  n->starting = true;
  lk.unlock();
  SpawnResult sr = spawner_(req);
  lk.lock();
  // Wrapping syncFd closes it on every return path below, whether the start succeeds or fails.
  UniqueFd sync(sr.syncFd);
  n = reg_.find(name);
  if (n) n->starting = false;
  if (sr.pid <= 0) {
    *err = "spawn failed: " + sr.error;
    return false;
  }
  if (!n) {
    ::kill(sr.pid, SIGKILL);
    *err = "node removed while starting";
    return false;
  }
  n->initPid = sr.pid;
  n->lastExit = -1;
  if (!net_.addEth0(reg_, *n, sr.pid)) {
    ::kill(sr.pid, SIGKILL);
    *err = "cannot create eth0";
    return false;
  }
  net_.applyCable(*n);
  // The byte goes out only after eth0 and the cable state are in place, so the node's init never
  // goes on without them.
  char go = 'g';
  if (::write(sync.get(), &go, 1) != 1) {
    ::kill(sr.pid, SIGKILL);
    *err = "node init vanished";
    return false;
  }
  log_.log("%s: started (pid %d)", n->name.c_str(), static_cast<int>(sr.pid));
  return true;
}

bool ProcessControl::kill(Node& n, std::unique_lock<std::mutex>& lk) {
  if (n.initPid <= 0) return true;
  std::string name = n.name;
  ::kill(n.initPid, SIGKILL);
  // wait_for releases lk while it sleeps. The predicate finds the node by name on each wakeup,
  // because it can be erased meanwhile, and an erased node counts as ended.
  return ended_.wait_for(lk, kStopBound, [&] {
    Node* cur = reg_.find(name);
    return !cur || cur->initPid == 0;
  });
}

void ProcessControl::killAll(std::unique_lock<std::mutex>& lk) {
  for (auto& [name, n] : reg_.all())
    if (n.initPid > 0) ::kill(n.initPid, SIGKILL);
  ended_.wait_for(lk, kStopBound, [&] { return !reg_.anyRunning(); });
}

Node* ProcessControl::exited(pid_t pid, int status) {
  Node* n = pid > 0 ? reg_.findByInitPid(pid) : nullptr;
  if (!n) return nullptr;
  n->initPid = 0;
  // A normal exit keeps its code, and a signal death becomes 128 plus the signal number, so
  // SIGKILL (9) records 137.
  n->lastExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  log_.log("%s: node ended (status %d)", n->name.c_str(), n->lastExit);
  ended_.notify_all();
  return n;
}

}  // namespace corvel_emu
