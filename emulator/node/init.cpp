// corvel-emu-init: pid 1 of an emulated node. Started by the air in fresh
// network, PID, mount, UTS and IPC namespaces; it prepares the node's file
// system view, brings lo and eth0 up, runs the node's application with the
// node's environment and reaps every orphan until it is killed.
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "emu_util.h"

extern char** environ;

using namespace corvel_emu;

namespace {

std::string g_node = "?";

void say(const char* fmt, const std::string& a = "", const std::string& b = "") {
  char when[32];
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  strftime(when, sizeof when, "%H:%M:%S", &tm);
  std::fprintf(stderr, "%s [corvel-emu-init %s] ", when, g_node.c_str());
  std::fprintf(stderr, fmt, a.c_str(), b.c_str());
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

bool doMount(const char* src, const char* dst, const char* type, unsigned long flags,
             const char* data) {
  if (::mount(src, dst, type, flags, data) == 0) return true;
  say("mount %s: %s", dst, std::strerror(errno));
  return false;
}

void setUp(const char* ifname) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  if (!s.valid() || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return;
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) say("cannot bring %s up", ifname);
}

void writeText(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.valid()) (void)!::write(fd.get(), text.data(), text.size());
}

// A host directory that a private mount is about to hide, held open so that
// it can be bound back in place afterwards.
struct KeptDir {
  std::string path;
  UniqueFd fd;
};

// For every needed path below one of the given roots, opens the directory
// right below that root (e.g. /tmp/build for /tmp/build/emulator/bin).
std::vector<KeptDir> keepDirsBelow(const std::vector<std::string>& roots,
                                   const std::vector<std::string>& needed) {
  std::vector<KeptDir> kept;
  for (const std::string& root : roots) {
    for (const std::string& p : needed) {
      if (p.size() <= root.size() + 1 || p.compare(0, root.size() + 1, root + "/") != 0) continue;
      size_t end = p.find('/', root.size() + 1);
      std::string top = p.substr(0, end);
      bool seen = false;
      for (const KeptDir& k : kept) seen = seen || k.path == top;
      if (seen) continue;
      UniqueFd fd(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) {
        say("cannot keep %s: %s", top, std::strerror(errno));
        continue;
      }
      kept.push_back(KeptDir{top, std::move(fd)});
    }
  }
  return kept;
}

int usage() {
  std::fprintf(stderr,
               "usage: corvel-emu-init --state DIR --node NAME --config DIR --libexec DIR -- [app "
               "args...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state, config, libexec;
  std::vector<std::string> app;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage();
    if (a == "--state")
      state = argv[++i];
    else if (a == "--node")
      g_node = argv[++i];
    else if (a == "--config")
      config = argv[++i];
    else if (a == "--libexec")
      libexec = argv[++i];
    else
      return usage();
  }
  for (; i < argc; ++i) app.push_back(argv[i]);
  if (state.empty() || config.empty() || libexec.empty() || !validName(g_node)) return usage();

  // The air writes one byte once eth0 is in place.
  char go = 0;
  while (::read(3, &go, 1) < 0 && errno == EINTR) {
  }
  ::close(3);
  if (go != 'g') return 1;

  // File system view: nothing mounted here leaks to the host.
  if (!doMount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr)) return 1;
  doMount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  doMount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  // The node gets a private /tmp and /run. Paths it needs from the host
  // that live there (a build tree in /tmp, say) are carried over.
  std::vector<std::string> needed = {libexec, state, config};
  if (!app.empty() && app[0].compare(0, 1, "/") == 0) needed.push_back(app[0]);
  std::vector<KeptDir> kept = keepDirsBelow({"/tmp", "/run"}, needed);
  doMount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  doMount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
  for (const KeptDir& k : kept) {
    makeDirs(k.path);
    std::string src = "/proc/self/fd/" + std::to_string(k.fd.get());
    doMount(src.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  }
  kept.clear();
  ::mkdir("/run/lock", 01777);
  // udhcpd keeps its leases here by default: one file per node, not per host.
  struct stat st {};
  if (::stat("/var/lib/misc", &st) == 0 && S_ISDIR(st.st_mode))
    doMount("tmpfs", "/var/lib/misc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
  makeDirs("/ext/demo/wifi");
  if (!doMount(config.c_str(), "/ext/demo/wifi", nullptr, MS_BIND, nullptr)) return 1;

  // Private /etc (writes stay in the node) with the driver shim preloaded
  // into every process, even one that clears its environment.
  std::string shim = libexec + "/libcorvel_emu_driver.so";
  makeDirs("/run/.corvel/etc-upper");
  // Where the driver shim finds its air when a process cleared its environment.
  writeText("/run/.corvel/node", state + "\n" + g_node + "\n");
  makeDirs("/run/.corvel/etc-work");
  if (doMount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=/run/.corvel/etc-upper,workdir=/run/.corvel/etc-work"))
    writeText("/etc/ld.so.preload", shim + "\n");

  (void)!::sethostname(g_node.c_str(), g_node.size());
  writeText("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  writeText("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  setUp("lo");
  setUp("eth0");

  std::string path =
      "PATH=" + libexec + "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<std::string> env = {path,
                                  "HOME=/root",
                                  "TERM=dumb",
                                  "CORVEL_EMU_DIR=" + state,
                                  "CORVEL_EMU_NODE=" + g_node,
                                  "LD_PRELOAD=" + shim};
  if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  ::chdir("/");

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);

  std::string exitFile = state + "/nodes/" + g_node + "/app.exit";
  ::unlink(exitFile.c_str());
  pid_t appPid = -1;
  if (!app.empty()) {
    std::vector<char*> av;
    for (auto& a : app) av.push_back(&a[0]);
    av.push_back(nullptr);
    appPid = ::fork();
    if (appPid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::setsid();
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull > 0) {
        ::dup2(devnull, 0);
        ::close(devnull);
      }
      environ = envp.data();  // the application is looked up on the node's PATH
      ::execvp(av[0], av.data());
      std::fprintf(stderr, "cannot run %s: %s\n", av[0], std::strerror(errno));
      _exit(127);
    }
    say("application started: %s", app[0]);
  } else {
    say("no application%s", "");
  }

  for (;;) {
    siginfo_t si{};
    if (::sigwaitinfo(&mask, &si) < 0) continue;
    if (si.si_signo == SIGTERM || si.si_signo == SIGINT) {
      say("stopping%s", "");
      ::kill(-1, SIGTERM);
      for (int t = 0; t < 200; ++t) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (::kill(-1, 0) != 0 && errno == ESRCH) break;
        ::usleep(10000);
      }
      return 0;
    }
    int status;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid != appPid) continue;
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      say("application exited with status %s", std::to_string(code));
      writeText(exitFile, std::to_string(code) + "\n");
      appPid = -1;
    }
  }
}
