// corvel-air: the radio medium of one emulated kit. Runs inside the kit's air
// network namespace and serves the request protocol (emulator/PROTOCOL.md) on
// $state/air.sock.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "air.h"
#include "emu_util.h"
#include "logger.h"
#include "signal_model.h"

extern char** environ;

using namespace corvel_emu;

namespace {

// Node sandboxes are started from the main thread only: the node's init is
// tied to it with PR_SET_PDEATHSIG, so a crashed air takes its nodes along.
class SpawnQueue {
 public:
  SpawnQueue() : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return efd_.get(); }

  // Request threads call this. It queues the job, wakes the main thread through the eventfd and
  // blocks until runPending has spawned the node. If the wake-up write fails, the caller gets an
  // error result at once.
  SpawnResult submit(const SpawnRequest& req) {
    auto job = std::make_shared<Job>();
    job->req = req;
    auto fut = job->done.get_future();
    {
      std::lock_guard<std::mutex> g(mu_);
      jobs_.push_back(job);
    }
    uint64_t one = 1;
    if (::write(efd_.get(), &one, sizeof one) < 0) return {-1, -1, "eventfd"};
    return fut.get();
  }

  void runPending() {
    uint64_t v;
    // The eventfd is non-blocking, so reading until failure just resets its counter. Every queued
    // job is then handled, whether one wake-up arrived or several.
    while (::read(efd_.get(), &v, sizeof v) > 0) {
    }
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (jobs_.empty()) return;
        job = jobs_.front();
        jobs_.pop_front();
      }
      SpawnResult r = spawnNode(job->req);
      // Only successful spawns are tracked for reap. The promise is fulfilled either way, which
      // releases the waiting submit.
      if (r.pid > 0) children_.push_back(r.pid);
      job->done.set_value(r);
    }
  }

  // Reaps the nodes' inits only: the air's other children (ip commands)
  // are waited for by the threads that started them.
  template <typename F>
  void reap(F&& exited) {
    // Each known pid is polled with WNOHANG instead of waitpid(-1), so the command threads keep
    // their own children. A return of 0 means the child still runs. ECHILD means it is already
    // gone, so it is dropped without calling exited.
    for (size_t i = 0; i < children_.size();) {
      int status;
      pid_t pid = ::waitpid(children_[i], &status, WNOHANG);
      if (pid == children_[i] || (pid < 0 && errno == ECHILD)) {
        if (pid > 0) exited(pid, status);
        children_.erase(children_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }

 private:
  struct Job {
    SpawnRequest req;
    std::promise<SpawnResult> done;
  };

  // The node's init gets the pipe's read end as fd 3, and the write end is returned as syncFd.
  static SpawnResult spawnNode(const SpawnRequest& req) {
    SpawnResult r;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      r.error = std::strerror(errno);
      return r;
    }
    UniqueFd rd(p[0]), wr(p[1]);
    UniqueFd logfd(::open(req.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    UniqueFd nullfd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!logfd.valid() || !nullfd.valid()) {
      r.error = "cannot open node log";
      return r;
    }
    std::vector<char*> argv;
    for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A raw clone with no new stack acts like fork, except that the child starts in new network,
    // mount, PID, UTS and IPC namespaces. SIGCHLD as the exit signal lets waitpid and the signalfd
    // see it end.
    long pid =
        ::syscall(SYS_clone,
                  CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWIPC | SIGCHLD,
                  nullptr, nullptr, nullptr, nullptr);
    if (pid < 0) {
      r.error = std::string("clone: ") + std::strerror(errno);
      return r;
    }
    if (pid == 0) {
      // Child (pid 1 of the node): only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(nullfd.get(), 0);
      ::dup2(logfd.get(), 1);
      ::dup2(logfd.get(), 2);
      // dup2 onto the same descriptor leaves FD_CLOEXEC set. So when the read end is already fd 3,
      // the flag is cleared directly; otherwise dup2 creates fd 3 without the flag.
      if (rd.get() == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(rd.get(), 3);
      ::syscall(SYS_close_range, 4U, ~0U, 0U);
      ::signal(SIGPIPE, SIG_DFL);
      // An ignored SIGPIPE and a blocked signal mask both survive execve. The mask is emptied so
      // the node's init can receive SIGCHLD, SIGTERM and the other signals the air blocks.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), environ);
      // This is reached only when execve fails. _exit keeps the child from running the parent's
      // atexit handlers or flushing its copied stdio buffers.
      _exit(127);
    }
    r.pid = static_cast<pid_t>(pid);
    r.syncFd = wr.release();
    return r;
  }

  UniqueFd efd_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<pid_t> children_;  // main thread only
};

// Handles one request per connection. Bytes after the first newline are discarded, and a trailing
// \r is stripped. A line over 256 KiB, end of stream, an error or the receive timeout all give
// false.
bool readLine(int fd, std::string* line) {
  line->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line->append(buf, static_cast<size_t>(n));
    size_t nl = line->find('\n');
    if (nl != std::string::npos) {
      line->resize(nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    if (line->size() > 256 * 1024) return false;
  }
}

void serveClient(Air& air, Logger& log, int fd) {
  UniqueFd c(fd);
  // The thread is detached, so an exception escaping it would terminate the whole air; it is
  // logged instead. A failed SO_PEERCRED lookup leaves pid 0.
  try {
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len);
    std::string line;
    // If a client sends no full line within 10 s, recv fails and the thread ends.
    timeval tv{10, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!readLine(c.get(), &line)) return;
    std::string reply = air.handle(line, cred.pid);
    size_t off = 0;
    while (off < reply.size()) {
      // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. On any error, the rest of the reply
      // is dropped.
      ssize_t n = ::send(c.get(), reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  } catch (const std::exception& e) {
    log.log("request failed: %s", e.what());
  } catch (...) {
    log.log("request failed");
  }
}

void writeSysctl(const char* path, const char* value) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (fd.valid()) (void)!::write(fd.get(), value, std::strlen(value));
}

int usage() {
  std::fprintf(stderr, "usage: corvel-air --kit NAME --state DIR --libexec DIR [--ready-fd FD]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  AirConfig cfg;
  UniqueFd readyFd;  // told once the socket listens, then closed
  // Options come in name/value pairs, and --ready-fd must be all digits.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--kit")
      cfg.kit = argv[i + 1];
    else if (k == "--state")
      cfg.stateDir = argv[i + 1];
    else if (k == "--libexec")
      cfg.libexecDir = argv[i + 1];
    else if (k == "--ready-fd" && argv[i + 1][0] != '\0' &&
             std::strspn(argv[i + 1], "0123456789") == std::strlen(argv[i + 1]))
      readyFd.reset(std::atoi(argv[i + 1]));
    else
      return usage();
  }
  // Nothing the air starts inherits it.
  if (readyFd.valid()) ::fcntl(readyFd.get(), F_SETFD, FD_CLOEXEC);
  if (cfg.kit.empty() || cfg.stateDir.empty() || cfg.libexecDir.empty()) return usage();

  Logger log;
  if (!log.open(cfg.stateDir + "/air.log")) {
    std::fprintf(stderr, "corvel-air: cannot open log in %s\n", cfg.stateDir.c_str());
    return 1;
  }

  // These signals are blocked before any thread starts, so every later thread inherits the mask.
  // They then arrive only through the signalfd that the main loop reads.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  UniqueFd sfd(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));

  // No IPv6 chatter on the air's ports: only the frames of the nodes cross.
  writeSysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  writeSysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");

  std::string sockPath = cfg.stateDir + "/air.sock";
  UniqueFd lfd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit in sun_path with its terminator. A stale socket file is unlinked first so
  // that bind does not fail with EADDRINUSE.
  if (sockPath.size() >= sizeof addr.sun_path) {
    log.log("socket path too long");
    return 1;
  }
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ::unlink(sockPath.c_str());
  if (!lfd.valid() || ::bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd.get(), 64) != 0) {
    log.log("cannot listen on %s: %s", sockPath.c_str(), std::strerror(errno));
    return 1;
  }

  SpawnQueue spawns;
  Air air(cfg, log, [&spawns](const SpawnRequest& r) { return spawns.submit(r); });
  log.log("air of kit %s up (pid %d); model: %.0f dBm at %.0f m, exponent %.1f, floor %d dBm",
          cfg.kit.c_str(), static_cast<int>(::getpid()), kRefDbm, kRefDistanceM, kPathLossExponent,
          kFloorDbm);

  // One byte tells the starter that the socket is listening. Closing the descriptor afterwards
  // also gives it end of file.
  if (readyFd.valid()) {
    char up = 'u';
    (void)!::write(readyFd.get(), &up, 1);
    readyFd.reset();
  }

  int64_t nextTick = monoMs() + kBeaconTickMs;
  bool stop = false;
  while (!stop) {
    pollfd fds[3] = {{lfd.get(), POLLIN, 0}, {sfd.get(), POLLIN, 0}, {spawns.fd(), POLLIN, 0}};
    int64_t wait = nextTick - monoMs();
    // The timeout runs until the next beacon tick and is clamped to 0 once the tick is due.
    int rc = ::poll(fds, 3, wait < 0 ? 0 : static_cast<int>(wait));
    if (rc < 0 && errno != EINTR) break;
    if (fds[2].revents & POLLIN) spawns.runPending();
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sfd.get(), &si, sizeof si) == sizeof si) {
        // Any signal other than SIGCHLD ends the loop. Every queued signal is read because several
        // may have merged into one, and reap checks every child whatever the count.
        if (si.ssi_signo != SIGCHLD) stop = true;
      }
      spawns.reap([&air](pid_t pid, int status) { air.childExited(pid, status); });
    }
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        try {
          // Each client gets its own detached thread. If the thread cannot be created, the
          // connection is closed without a reply.
          std::thread([&air, &log, c] { serveClient(air, log, c); }).detach();
        } catch (...) {
          ::close(c);
        }
      }
    }
    if (monoMs() >= nextTick) {
      air.beaconTick();
      nextTick = monoMs() + kBeaconTickMs;
    }
    if (air.shutdownRequested()) stop = true;
  }

  // Shut down: nodes are killed from here; their exits are reaped by the
  // loop below while Air::shutdown waits for them.
  ::unlink(sockPath.c_str());
  // Closing the listener means no new client threads start during teardown, though ones already
  // running may still call into air.
  lfd.reset();
  std::atomic<bool> done{false};
  // shutdown runs on its own thread because it waits for node exits that only this thread reaps.
  std::thread stopper([&] {
    air.shutdown();
    done = true;
  });
  while (!done) {
    spawns.reap([&air](pid_t pid, int status) { air.childExited(pid, status); });
    // Woken by the next child's end (SIGCHLD); the bound lets it see `done`.
    pollfd pfd{sfd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 10) > 0) {
      signalfd_siginfo si;
      // Signals are only drained here, so a second SIGTERM does not change how shutdown proceeds.
      while (::read(sfd.get(), &si, sizeof si) == sizeof si) {
      }
    }
  }
  stopper.join();
  log.log("air exits");
  ::fflush(nullptr);
  // _exit skips static destructors and atexit handlers while detached client threads may still use
  // air and log. The fflush above writes out buffered stdio first.
  _exit(0);
}
