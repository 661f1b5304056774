// Emulated wpa_supplicant: joins access points through the air daemon and
// serves the wpa_supplicant control-socket protocol so the real wpa_cli works.
// Usage as the real one: wpa_supplicant [-B] [-d...] -D<driver> -i<ifname>
//                        -c<config> [-b<bridge>] [-P<pidfile>] [-f<logfile>]
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <exception>
#include <string>
#include <vector>

#include "air_client.h"
#include "daemon_util.h"
#include "netif.h"
#include "supplicant.h"
#include "wpa_config.h"

using namespace corvel_emu;

namespace {

// Printed for -h and for bad or missing options, on stderr in both cases.
void usage() {
  std::fprintf(
      stderr,
      "usage:\n  wpa_supplicant [-BddhKLqqstuvW] [-P<pid file>] [-g<global ctrl>] \\\n"
      "        [-G<group>] \\\n        -i<ifname> -c<config file> [-C<ctrl>] [-D<driver>] "
      "[-p<driver_param>] \\\n        [-b<br_ifname>] [-e<entropy file>] [-f<debug file>] ...\n");
}

// The per-interface control socket: a UNIX datagram socket named after the
// interface in the control directory. Replies go to the sender's address;
// monitors registered with ATTACH receive the unsolicited events.
class CtrlInterface {
 public:
  // Binds <dir>/<ifname> as a datagram socket, creating the directory with mode 0770 when it is
  // absent. On failure, error holds the message and false is returned.
  bool open(const std::string& dir, const std::string& ifname, std::string& error) {
    path_ = dir + "/" + ifname;
    sockaddr_un addr{};
    // Checked before anything is created: the path plus its terminating zero must fit in sun_path.
    if (path_.size() >= sizeof(addr.sun_path)) {
      error = "control socket path too long";
      return false;
    }
    if (::mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) {
      error = "mkdir[ctrl_interface=" + dir + "]: " + std::strerror(errno);
      return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) {
      error = std::string("socket(PF_UNIX): ") + std::strerror(errno);
      return false;
    }
    // An existing socket file is reused only when nothing answers on it. A successful connect
    // means a live instance owns it; otherwise the stale file is removed and bind is retried once.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (errno != EADDRINUSE) {
        error = std::string("bind(PF_UNIX): ") + std::strerror(errno);
        return false;
      }
      // A socket file is there: in use when something answers on it.
      UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        error =
            "ctrl_iface exists and seems to be in use - cannot override it\n"
            "Delete '" +
            path_ + "' manually if it is not used anymore";
        return false;
      }
      ::unlink(path_.c_str());
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = std::string("bind(PF_UNIX): ") + std::strerror(errno);
        return false;
      }
    }
    ::chmod(path_.c_str(), 0770);
    // dir_ is recorded only on success, so close() knows which directory to try removing.
    dir_ = dir;
    return true;
  }

  // Does nothing when the socket was never opened or is already closed; run() calls it both on a
  // daemonize failure and at shutdown.
  void close() {
    if (!fd_.valid()) return;
    fd_.reset();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());  // only succeeds when nothing else is left in it
  }

  int fd() const { return fd_.get(); }

  // Reads one request and answers it. Returns false when the daemon is to
  // terminate.
  bool serveOne(Supplicant& sup) {
    // At most 4095 bytes are read per datagram; the command is built from the received length, so
    // no terminator is needed.
    char buf[4096];
    sockaddr_un from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = ::recvfrom(fd_.get(), buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    if (n < 0) return true;
    std::string cmd(buf, static_cast<size_t>(n));
    bool terminate = false;
    std::string reply;
    // ATTACH with or without arguments registers the sender as a monitor; any arguments are
    // ignored.
    if (cmd == "ATTACH" || cmd.compare(0, 7, "ATTACH ") == 0) {
      addMonitor(from, fromLen);
      reply = "OK\n";
    } else if (cmd == "DETACH") {
      reply = removeMonitor(from, fromLen) ? "OK\n" : "FAIL\n";
    } else {
      // The Supplicant sets terminate for commands that end the daemon; the reply is still sent
      // before false is returned.
      reply = sup.handleCommand(cmd, terminate);
    }
    // Show the command without its arguments: SET_NETWORK may carry a key.
    debugLine("CTRL_IFACE: " + cmd.substr(0, cmd.find(' ')));
    ::sendto(fd_.get(), reply.data(), reply.size(), MSG_DONTWAIT,
             reinterpret_cast<sockaddr*>(&from), fromLen);
    return !terminate;
  }

  // Events come through the Supplicant's event sink, possibly on another thread, hence monMutex_.
  // Monitors whose socket is gone (refused, missing file or not connected) are dropped; other
  // errors, such as a full queue under MSG_DONTWAIT, keep them registered.
  void broadcast(const std::string& event) {
    std::lock_guard<std::mutex> lk(monMutex_);
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      ssize_t r = ::sendto(fd_.get(), event.data(), event.size(), MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&it->addr), it->len);
      if (r < 0 && (errno == ECONNREFUSED || errno == ENOENT || errno == ENOTCONN))
        it = monitors_.erase(it);
      else
        ++it;
    }
  }

 private:
  struct Monitor {
    sockaddr_un addr;
    socklen_t len;
  };

  // Monitors are matched by exact address bytes and length, so a client that attaches twice is
  // stored once.
  static bool same(const Monitor& m, const sockaddr_un& a, socklen_t len) {
    return m.len == len && std::memcmp(&m.addr, &a, len) == 0;
  }

  void addMonitor(const sockaddr_un& a, socklen_t len) {
    std::lock_guard<std::mutex> lk(monMutex_);
    for (const Monitor& m : monitors_)
      if (same(m, a, len)) return;
    monitors_.push_back(Monitor{a, len});
  }

  // Returning false here makes DETACH answer FAIL when the sender never attached.
  bool removeMonitor(const sockaddr_un& a, socklen_t len) {
    std::lock_guard<std::mutex> lk(monMutex_);
    for (auto it = monitors_.begin(); it != monitors_.end(); ++it) {
      if (same(*it, a, len)) {
        monitors_.erase(it);
        return true;
      }
    }
    return false;
  }

  UniqueFd fd_;
  std::string path_;
  std::string dir_;
  std::mutex monMutex_;
  std::vector<Monitor> monitors_;
};

// Falls back to the path as given when it cannot be resolved, e.g. a missing file; readFile then
// reports the error.
std::string absolutePath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

// Options, configuration, node, interface and control socket are all checked before the supplicant
// starts, and each failure exits with 255. Signals are blocked before the supplicant starts, so
// they arrive only through the signalfd.
int run(int argc, char** argv) {
  bool background = false;
  int debugLevel = 0;
  std::string ifname, confPath, pidFile, logFile;
  int opt;
  // Letters not in the option string reach '?' and fail; listed letters that are not handled below
  // reach default and have no effect.
  while ((opt = ::getopt(argc, argv, "b:Bc:C:D:de:f:g:G:hi:I:KLMm:No:O:p:P:qsTtuvW")) != -1) {
    switch (opt) {
      case 'B':
        background = true;
        break;
      case 'c':
        confPath = optarg;
        break;
      case 'd':
        // -d raises and -q lowers the level, so "-dd -q" yields 1.
        ++debugLevel;
        break;
      case 'f':
        logFile = optarg;
        break;
      case 'i':
        ifname = optarg;
        break;
      case 'P':
        pidFile = optarg;
        break;
      case 'q':
        --debugLevel;
        break;
      case 'v':
        std::printf("wpa_supplicant v2.10 (corvel kit emulator)\n");
        return 0;
      case 'h':
        usage();
        return 0;
      case 'L':
        std::printf("drivers:\n  nl80211 = Linux nl80211/cfg80211\n");
        return 0;
      case 'D':
        // Accepts nl80211, wext, or nl80211 followed by a comma and parameters; the choice has no
        // further effect.
        if (std::strcmp(optarg, "nl80211") != 0 && std::strcmp(optarg, "wext") != 0 &&
            std::strncmp(optarg, "nl80211,", 8) != 0) {
          std::fprintf(stderr, "Unsupported driver '%s'.\n", optarg);
          return 255;
        }
        break;
      case '?':
        usage();
        return 255;
      default:
        break;  // accepted, no effect here
    }
  }
  setDebugLevel(debugLevel);
  if (ifname.empty() || confPath.empty()) {
    usage();
    return 255;
  }
  // With -f, stdout is appended to the log file, including the startup message; if that fails,
  // output stays where it was and startup goes on.
  if (!logFile.empty() && std::freopen(logFile.c_str(), "a", stdout) == nullptr)
    std::fprintf(stderr, "Failed to open debug file '%s'\n", logFile.c_str());

  // Made absolute while the working directory is still the caller's, before daemonizing.
  confPath = absolutePath(confPath);
  std::string text;
  if (!readFile(confPath, &text)) {
    std::fprintf(stderr, "Failed to open config file '%s', error: %s\n", confPath.c_str(),
                 std::strerror(errno));
    std::fprintf(stderr, "Failed to read or parse configuration '%s'.\n", confPath.c_str());
    return 255;
  }
  WpaConfigResult parsed = parseWpaConfig(text);
  if (!parsed.ok) {
    for (const std::string& e : parsed.errors) std::fprintf(stderr, "%s\n", e.c_str());
    std::fprintf(stderr, "Failed to read or parse configuration '%s'.\n", confPath.c_str());
    return 255;
  }
  // The node name identifies this host in requests to the air daemon, such as the DISASSOC below.
  std::string node = nodeName();
  if (node.empty()) {
    std::fprintf(stderr, "nl80211: no emulated node (CORVEL_EMU_NODE is not set)\n");
    return 255;
  }
  IfState st = interfaceState(ifname);
  if (st == IfState::Missing) {
    std::fprintf(stderr, "Could not read interface %s flags: No such device\n", ifname.c_str());
    std::fprintf(stderr, "%s: Failed to initialize driver interface\n", ifname.c_str());
    return 255;
  }
  // Like the nl80211 driver, bring the interface up when starting.
  if (st == IfState::Down && !setInterfaceUp(ifname, true)) {
    // errno here is the one left by the failed setInterfaceUp.
    std::fprintf(stderr, "Could not set interface %s flags (UP): %s\n", ifname.c_str(),
                 std::strerror(errno));
    std::fprintf(stderr, "%s: Failed to initialize driver interface\n", ifname.c_str());
    return 255;
  }

  CtrlInterface ctrl;
  const std::string& ctrlDir = parsed.config.ctrlInterface;
  // Without ctrl_interface in the configuration no control socket is opened; ctrl.fd() then stays
  // negative and the loop polls only the signal descriptor.
  if (!ctrlDir.empty()) {
    std::string err;
    if (!ctrl.open(ctrlDir, ifname, err)) {
      std::fprintf(stderr, "%s\nFailed to initialize control interface '%s'.\n", err.c_str(),
                   ctrlDir.c_str());
      return 255;
    }
  }

  // Threads inherit the signal mask, so blocking here before the supplicant starts leaves SIGTERM,
  // SIGINT and SIGHUP to the signalfd. SIGPIPE is ignored so that writes to closed sockets return
  // errors instead of ending the process.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Flushed so that buffered output is not duplicated into the forked child when daemonizing.
  std::printf("Successfully initialized wpa_supplicant\n");
  std::fflush(stdout);
  if (background && !daemonize()) {
    std::fprintf(stderr, "daemon: %s\n", std::strerror(errno));
    ctrl.close();
    return 255;
  }
  writePidFile(pidFile);

  Supplicant::Options o;
  o.ifname = ifname;
  o.node = node;
  o.confPath = confPath;
  // Air-daemon requests reach the Supplicant only through this callback.
  Supplicant sup(o, parsed.config, [](const std::string& req) { return airRequest(req); });
  // Events go to ATTACHed monitors and to the debug log. For the log, a leading three-character
  // priority prefix is dropped, e.g. "<2>CTRL-EVENT-X" logs as "CTRL-EVENT-X".
  sup.setEventSink(
      [&ctrl, ifname](const std::string& ev) {
        if (ctrl.fd() >= 0) ctrl.broadcast(ev);
        debugLine(ifname + ": " + ev.substr(ev.compare(0, 1, "<") == 0 ? 3 : 0));
      },
      [ifname](const std::string& msg) { debugLine(ifname + ": " + msg); });
  // A fresh driver start leaves whatever association a killed instance had.
  airRequest("DISASSOC " + node);
  sup.start();

  UniqueFd sigFd(::signalfd(-1, &sigs, SFD_CLOEXEC));
  bool running = true;
  while (running) {
    pollfd p[2] = {{sigFd.get(), POLLIN, 0}, {ctrl.fd(), POLLIN, 0}};
    // A count of 1 leaves the control entry out when no socket is open.
    int n = ::poll(p, ctrl.fd() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & POLLIN) {
      signalfd_siginfo si{};
      // A short read leaves running unchanged, and the loop polls again.
      if (::read(sigFd.get(), &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
        // SIGHUP re-reads the configuration through the same path as the RECONFIGURE command and
        // discards the reply; SIGTERM and SIGINT end the loop.
        if (si.ssi_signo == SIGHUP) {
          bool ignored = false;
          sup.handleCommand("RECONFIGURE", ignored);
        } else {
          debugLine(ifname + ": CTRL-EVENT-TERMINATING");
          running = false;
        }
      }
    }
    // A signal that ended the loop wins over a request that arrived in the same poll round.
    if (running && ctrl.fd() >= 0 && (p[1].revents & POLLIN)) running = ctrl.serveOne(sup);
  }
  // Give the control socket up first, so that a new instance can start
  // while this one still leaves its access point.
  ctrl.broadcast("<2>CTRL-EVENT-TERMINATING ");
  ctrl.close();
  sup.stop();
  // Removed only on a normal exit; the earlier failure returns come before writePidFile, so they
  // leave no pid file behind.
  if (!pidFile.empty()) ::unlink(pidFile.c_str());
  return 0;
}

}  // namespace

// An exception escaping run() is reported and gives exit status 1, distinct from the 255 used for
// startup errors.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wpa_supplicant: %s\n", e.what());
  }
  return 1;
}
