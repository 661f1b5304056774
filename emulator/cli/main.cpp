// corvel-emu: the control tool of the kit emulator (see emulator/README.md).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "air_client.h"
#include "emu_util.h"
#include "templates.h"

// Assigned in the exec child of cmdExec just before execvp.
extern char** environ;

using namespace corvel_emu;

namespace {

// name comes from the environment or --kit. The other fields are derived from it in main: dir is
// the state directory holding air.sock, air.out and nodes/, netns is the air's network namespace,
// and libexec is the directory of this executable, where corvel-air, bin/ and the driver library
// are looked for.
struct Kit {
  std::string name = "default";
  std::string dir;
  std::string netns;
  std::string libexec;
};

// Filled once in main before any command runs. Every helper below reads it.
Kit g_kit;

// Returns 1 so a caller can return fail(...) directly as the exit status.
int fail(const std::string& msg) {
  std::fprintf(stderr, "corvel-emu: %s\n", msg.c_str());
  return 1;
}

// Every request waits at most a minute for its answer, so a stuck air shows
// up as an error instead of a hung command.
AirReply ask(const std::string& line, int timeoutMs = 60000) {
  return airRequestAt(g_kit.dir + "/air.sock", line, timeoutMs);
}

// Sends one request and prints each reply line. The exit status is 0 on an answer and 1 on a
// transport or air error.
int simple(const std::string& line) {
  AirReply r = ask(line);
  if (!r.ok) return fail(r.error);
  for (const auto& l : r.lines) std::printf("%s\n", l.c_str());
  return 0;
}

// readlink does not terminate the text, hence the size - 1 and the explicit NUL. When the link
// cannot be read, "." is used. A path with no '/' is returned whole, because substr(0, npos) takes
// everything.
std::string selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.find_last_of('/'));
}

// A trailing NUL ends the last piece without adding an empty one, while consecutive NULs keep an
// empty piece between them. For example, "a\0b\0" gives {"a", "b"} and "a\0\0b" gives {"a", "",
// "b"}.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\0', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Only checks that the name exists under /run/netns, where ip netns add creates it.
bool netnsExists() {
  struct stat st {};
  return ::stat(("/run/netns/" + g_kit.netns).c_str(), &st) == 0;
}

// Host pids of the processes `match` picks (given the pid's text).
template <typename Match>
std::vector<pid_t> findProcesses(Match&& match) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Non-numeric entries such as "self" or "." leave *end non-NUL and are skipped. pid 1 and this
    // process are never returned.
    if (*end || pid <= 1 || pid == ::getpid()) continue;
    if (match(std::string(e->d_name))) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Every process of this kit: the air (by its state dir) and the nodes' inits.
std::vector<pid_t> kitProcesses() {
  // A process matches only when argv[0]'s base name is one of the two kit programs and its
  // arguments contain "--state" followed by exactly this kit's state dir. Other kits' processes
  // are therefore left alone. An unreadable or empty cmdline, such as a kernel thread's, never
  // matches.
  return findProcesses([](const std::string& pid) {
    std::string cmdline;
    readFile("/proc/" + pid + "/cmdline", &cmdline);
    auto argv = splitNul(cmdline);
    if (argv.empty()) return false;
    // The base name is the text after the last '/', or all of argv[0] when there is none.
    std::string base = argv[0].substr(
        argv[0].find_last_of('/') == std::string::npos ? 0 : argv[0].find_last_of('/') + 1);
    if (base != "corvel-air" && base != "corvel-emu-init") return false;
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--state" && argv[i + 1] == g_kit.dir) return true;
    return false;
  });
}

// The link text identifies the namespace, so two processes share one exactly when their texts are
// equal. An empty string means the link could not be read.
std::string nsOf(const std::string& pid, const char* ns) {
  char buf[64];
  ssize_t n = ::readlink(("/proc/" + pid + "/ns/" + ns).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The processes called `name` inside a node (host pids).
std::vector<pid_t> nodeProcesses(const std::string& node, const std::string& name) {
  AirReply r = ask("NODE_PID " + node);
  if (!r.ok || r.lines.empty()) return {};
  // The air's reply ends with the node's host pid. That process's pid namespace is the reference
  // each candidate is compared with.
  const std::string nodeNs = nsOf(splitWords(r.lines[0]).back(), "pid");
  if (nodeNs.empty()) return {};
  return findProcesses([&](const std::string& pid) {
    std::string comm;
    readFile("/proc/" + pid + "/comm", &comm);
    // comm ends in a newline, which is cut before comparing. The name must match and the process
    // must sit in the node's pid namespace.
    return comm.substr(0, comm.find('\n')) == name && nsOf(pid, "pid") == nodeNs;
  });
}

// Shutdown escalates in steps. It asks the air to stop (5 s), waits for the kit's processes (5 s),
// SIGKILLs survivors for at most 1 s, kills whatever remains in the air's namespace, deletes the
// namespace, removes the socket and, with purge, the state dir. Only a failed namespace deletion
// makes it return 1.
int cmdDown(bool purge) {
  AirReply r = ask("SHUTDOWN", 5000);
  // True only when the air answered SHUTDOWN. A kit with just orphaned nodes counts as not
  // running.
  bool hadAir = r.ok;
  // The air kills its nodes, removes its interfaces and exits.
  if (hadAir) waitForExit(kitProcesses(), 5000);
  // Whatever is left (a crashed or stuck air, orphaned nodes) is killed.
  const int64_t killDeadline = monoMs() + 1000;
  // Each round rescans /proc, so processes that have exited drop out. The loop stops when none are
  // left or the one-second deadline has passed.
  for (auto left = kitProcesses(); !left.empty(); left = kitProcesses()) {
    for (pid_t p : left) ::kill(p, SIGKILL);
    int64_t remaining = killDeadline - monoMs();
    if (remaining <= 0) break;
    waitForExit(left, static_cast<int>(remaining));
  }
  // Any process still in the air's namespace is killed before the namespace is deleted, whatever
  // its command line.
  if (netnsExists()) {
    std::string pids;
    runCommand({"ip", "netns", "pids", g_kit.netns}, &pids);
    for (const auto& w : splitWords(pids)) {
      for (auto& p : splitWords(w)) {
        // Words that are not numbers parse as 0 and, like pid 1, are skipped.
        long pid = std::strtol(p.c_str(), nullptr, 10);
        if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    // On this failure the socket and state dir are left in place.
    if (runCommand({"ip", "netns", "del", g_kit.netns}) != 0)
      return fail("cannot delete namespace " + g_kit.netns);
  }
  ::unlink((g_kit.dir + "/air.sock").c_str());
  if (purge) runCommand({"rm", "-rf", "--", g_kit.dir});
  // The message is printed only when nothing answered and the caller did not ask for a purge.
  if (!hadAir && !purge) std::printf("kit %s was not running\n", g_kit.name.c_str());
  return 0;
}

// Startup order matters. The command refuses a kit that answers PING and only warns about missing
// tools. It then clears leftovers, creates the state dirs and namespace, and forks the air into
// that namespace. Finally it waits up to 5 s for the readiness byte and tears everything down if
// the byte does not come.
int cmdUp() {
  if (ask("PING", 5000).ok) return fail("kit " + g_kit.name + " is already up");
  for (const char* tool : {"insmod", "rmmod", "hostapd", "wpa_supplicant", "udhcpc"}) {
    std::string p = g_kit.libexec + "/bin/" + tool;
    if (::access(p.c_str(), X_OK) != 0)
      std::fprintf(stderr, "corvel-emu: warning: %s is missing; nodes will not have it\n",
                   p.c_str());
  }
  // cmdDown's status is ignored here. A failure shows up at the namespace creation below.
  if (!kitProcesses().empty() || netnsExists()) cmdDown(false);  // leftovers of a crashed run
  if (!makeDirs(g_kit.dir + "/nodes", 0755)) return fail("cannot create " + g_kit.dir);
  makeDirs("/ext/demo/wifi");  // mount point of the nodes' configuration directories
  if (runCommand({"ip", "netns", "add", g_kit.netns}) != 0)
    return fail("cannot create namespace " + g_kit.netns);
  runCommand({"ip", "-n", g_kit.netns, "link", "set", "lo", "up"});

  // The air tells through this pipe when its socket listens; the pipe
  // closing without that byte means it failed.
  int ready[2];
  // O_CLOEXEC keeps both ends out of the exec'ed air, except the end moved deliberately onto fd 3.
  if (::pipe2(ready, O_CLOEXEC) != 0) return fail("pipe failed");
  UniqueFd readyRd(ready[0]), readyWr(ready[1]);
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    ::setsid();
    int ns = ::open(("/run/netns/" + g_kit.netns).c_str(), O_RDONLY | O_CLOEXEC);
    // Setup failures exit with 126 and a failed exec with 127. The parent sees either only as the
    // pipe closing without the byte.
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) _exit(126);
    int out =
        ::open((g_kit.dir + "/air.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // dup2 clears FD_CLOEXEC on its target, but dup2(3, 3) does nothing. When the write end
    // already is fd 3, its close-on-exec flag is therefore cleared by hand, so the air inherits
    // it.
    constexpr int kReadyFd = 3;
    if (readyWr.get() == kReadyFd)
      ::fcntl(kReadyFd, F_SETFD, 0);
    else if (::dup2(readyWr.get(), kReadyFd) != kReadyFd)
      _exit(126);
    std::string air = g_kit.libexec + "/corvel-air";
    ::execl(air.c_str(), air.c_str(), "--kit", g_kit.name.c_str(), "--state", g_kit.dir.c_str(),
            "--libexec", g_kit.libexec.c_str(), "--ready-fd", "3", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's copy of the write end must be closed, or the pipe would never report EOF. An air
  // that died early would then only show up after the full timeout.
  readyWr.reset();
  pollfd pfd{readyRd.get(), POLLIN, 0};
  char byte = 0;
  int rc;
  // Retried on EINTR. Each retry starts the 5 s timeout again.
  while ((rc = ::poll(&pfd, 1, 5000)) < 0 && errno == EINTR) {
  }
  // rc == 0 is a timeout. rc == 1 with read returning 0 means the air closed the pipe without
  // sending readiness.
  if (rc == 1 && ::read(readyRd.get(), &byte, 1) == 1) {
    std::printf("kit %s up (state %s)\n", g_kit.name.c_str(), g_kit.dir.c_str());
    return 0;
  }
  // A failed start removes the namespace and processes but keeps the state dir with its logs.
  cmdDown(false);
  return fail("the air did not start; see " + g_kit.dir + "/air.log and air.out");
}

// Each file is written only if it does not exist yet, so a directory passed with --config keeps
// its contents. The && chain stops at the first failed write. The module files are seeded empty.
bool seedConfig(const std::string& dir) {
  if (!makeDirs(dir)) return false;
  struct stat st {};
  auto seed = [&](const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    return ::stat(p.c_str(), &st) == 0 || writeFileAtomic(p, text, 0644);
  };
  bool ok =
      seed("hostapd.conf", kHostapdTemplate) && seed("wpa_supplicant.conf", kWpaSupplicantTemplate);
  for (const char* m : kModuleFiles) ok = ok && seed(m, "");
  return ok;
}

// A relative path is prefixed with the working directory. An empty path, an absolute one or a
// getcwd failure leaves it unchanged.
std::string absPath(const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

// add-recorder|add-camera|add-node NAME [--x X] [--y Y] [--wired SEG] [--config DIR] [-- APP
// ARGS...]
int cmdAddNode(const std::string& kind, std::vector<std::string> a) {
  if (a.empty() || !validName(a[0]))
    return fail("a node name of 1..24 letters, digits, '_' or '-' is needed");
  std::string name = a[0], x = "0", y = "0", seg = "-", config;
  std::vector<std::string> app;
  // "--" ends the options and everything after it becomes the app's argv. Every other option takes
  // the next word as its value, so an option given as the last word fails.
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--") {
      app.assign(a.begin() + static_cast<long>(i) + 1, a.end());
      break;
    }
    if (i + 1 >= a.size()) return fail("missing value for " + a[i]);
    if (a[i] == "--x")
      x = a[++i];
    else if (a[i] == "--y")
      y = a[++i];
    else if (a[i] == "--wired")
      seg = a[++i];
    else if (a[i] == "--config")
      config = absPath(a[++i]);
    else
      return fail("unknown option " + a[i]);
  }
  // Without --config, each node gets its own directory under the state dir.
  if (config.empty()) config = g_kit.dir + "/nodes/" + name + "/wifi";
  if (!seedConfig(config)) return fail("cannot prepare " + config);
  // A relative program path containing '/' is resolved against this command's working directory. A
  // bare command name is left as it is.
  if (!app.empty() && app[0].find('/') != std::string::npos) app[0] = absPath(app[0]);
  std::string line =
      "NODE_ADD " + name + " " + kind + " " + x + " " + y + " " + seg + " " + hexEncode(config);
  for (const auto& w : app) line += " " + hexEncode(w);
  return simple(line);
}

// add-router NAME --ssid S --channel C [--psk P] [--x X] [--y Y] [--wired SEG]
int cmdAddRouter(const std::vector<std::string>& a) {
  if (a.empty() || !validName(a[0])) return fail("a router name is needed");
  // The channel defaults to 1. The wpa flag sent is "1" exactly when a passphrase was given.
  std::string x = "0", y = "0", seg = "-", ssid, psk, ch = "1";
  for (size_t i = 1; i < a.size(); ++i) {
    if (i + 1 >= a.size()) return fail("missing value for " + a[i]);
    if (a[i] == "--x")
      x = a[++i];
    else if (a[i] == "--y")
      y = a[++i];
    else if (a[i] == "--wired")
      seg = a[++i];
    else if (a[i] == "--ssid")
      ssid = a[++i];
    else if (a[i] == "--psk")
      psk = a[++i];
    else if (a[i] == "--channel")
      ch = a[++i];
    else
      return fail("unknown option " + a[i]);
  }
  if (ssid.empty()) return fail("--ssid is needed");
  return simple("ROUTER_ADD " + a[0] + " " + x + " " + y + " " + ch + " " +
                (psk.empty() ? "0" : "1") + " " + hexEncode(ssid) + " " + hexEncode(psk) + " " +
                seg);
}

// Bytes from the kernel's random source (a rogue's forged fields).
bool randomBytes(unsigned char* out, size_t len) {
  // A failed open skips the loop and returns false for any non-zero length. Short reads continue
  // where they stopped, and EINTR is retried.
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  size_t got = 0;
  while (fd.valid() && got < len) {
    ssize_t r = ::read(fd.get(), out + got, len - got);
    if (r <= 0 && errno != EINTR) return false;
    if (r > 0) got += static_cast<size_t>(r);
  }
  return got == len;
}

// Base64 as the kit's nodes put it into their beacons: a line break ("\r\n")
// after every 76 characters.
std::string base64Lines(const unsigned char* data, size_t len) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t col = 0;
  auto put = [&](char c) {
    // The break goes in before the 77th character of a line, so output never ends with a break.
    // For example, 68 bytes give 92 characters: 76, "\r\n", then 16.
    if (col == 76) {
      out += "\r\n";
      col = 0;
    }
    out += c;
    ++col;
  };
  for (size_t i = 0; i < len; i += 3) {
    // Up to three bytes are packed into 24 bits, with missing bytes read as zero. A '=' replaces
    // each output character that would come only from missing bytes, so 68 bytes (22 full groups
    // plus 2) end in a single '='.
    const unsigned v =
        data[i] << 16 | (i + 1 < len ? data[i + 1] << 8 : 0) | (i + 2 < len ? data[i + 2] : 0);
    put(abc[v >> 18 & 63]);
    put(abc[v >> 12 & 63]);
    put(i + 1 < len ? abc[v >> 6 & 63] : '=');
    put(i + 2 < len ? abc[v & 63] : '=');
  }
  return out;
}

// add-rogue NAME [--x X] [--y Y] [--channel N] [--level L] [--quality Q] [--ssid S]
// An access point served by the air that advertises a forged pairing
// payload: the level and quality bytes in clear as given, the encrypted
// passphrase and name fields random, which is what a payload made with any
// key but the kit's looks like to the kit. Nobody can join it (WPA with a
// random passphrase that is never shown).
int cmdAddRogue(const std::vector<std::string>& a) {
  if (a.empty() || !validName(a[0])) return fail("a rogue name is needed");
  std::string x = "0", y = "0", ch = "6", ssid = "rogue-" + a[0];
  // By default the rogue is on channel 6, its SSID is "rogue-NAME", its level is 1 and its quality
  // 100.
  long level = 1, quality = 100;
  for (size_t i = 1; i < a.size(); ++i) {
    if (i + 1 >= a.size()) return fail("missing value for " + a[i]);
    // The value is taken first, so a[i - 1] is the option's name in the chain below.
    const std::string& v = a[++i];
    char* end = nullptr;
    if (a[i - 1] == "--x")
      x = v;
    else if (a[i - 1] == "--y")
      y = v;
    else if (a[i - 1] == "--channel")
      ch = v;
    else if (a[i - 1] == "--ssid")
      ssid = v;
    else if (a[i - 1] == "--level")
      level = std::strtol(v.c_str(), &end, 10);
    else if (a[i - 1] == "--quality")
      quality = std::strtol(v.c_str(), &end, 10);
    else
      return fail("unknown option " + a[i - 1]);
    // end is set only by the two numeric options. The whole value must parse, and both level and
    // quality are checked against 0..255 each time.
    if (end &&
        (*end != '\0' || v.empty() || level < 0 || level > 255 || quality < 0 || quality > 255))
      return fail("bad value for " + a[i - 1] + " (0..255)");
  }
  // The layout as filled here: byte 0 is the level and byte 1 the quality, bytes 2..33 and 35..66
  // are random, byte 34 stays zero, and byte 67 is set below.
  unsigned char payload[68] = {};
  unsigned char psk[10];
  if (!randomBytes(payload + 2, 32) || !randomBytes(payload + 35, 32) ||
      !randomBytes(psk, sizeof psk))
    return fail("no random bytes");
  payload[0] = static_cast<unsigned char>(level);
  payload[1] = static_cast<unsigned char>(quality);
  payload[67] = 1;  // WPA
  const std::string pass = hexEncode(std::string(reinterpret_cast<char*>(psk), sizeof psk));
  // The random passphrase is hex text and is hex-encoded once more as the request's psk field. The
  // segment is "-", and the base64 of the payload, hex-encoded, goes as userdata.
  return simple("ROUTER_ADD " + a[0] + " " + x + " " + y + " " + ch + " 1 " + hexEncode(ssid) +
                " " + hexEncode(pass) + " - " + hexEncode(base64Lines(payload, sizeof payload)));
}

// A word splits at its first '='. Words without '=' are ignored, and a repeated key keeps its last
// value.
std::map<std::string, std::string> keyValues(const std::string& line) {
  std::map<std::string, std::string> kv;
  for (const auto& w : splitWords(line)) {
    size_t eq = w.find('=');
    if (eq != std::string::npos) kv[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return kv;
}

// err is set only when the request fails, which is what callers test. Reply lines other than "NODE
// ..." (such as LINK overrides) are skipped.
std::vector<std::map<std::string, std::string>> listNodes(std::string* err) {
  std::vector<std::map<std::string, std::string>> out;
  AirReply r = ask("NODES");
  if (!r.ok) {
    *err = r.error;
    return out;
  }
  for (const auto& l : r.lines)
    if (l.compare(0, 5, "NODE ") == 0) out.push_back(keyValues(l));
  return out;
}

// ", loss 1.5 %, 13000 kbit/s" for an association, "" otherwise.
std::string linkQualityText(const std::map<std::string, std::string>& n) {
  // loss is in per mille and printed with one decimal: 15 gives "1.5 %" and 7 gives "0.7 %". A
  // rate of "0" is shown as unlimited.
  if (!n.count("loss") || n.at("loss") == "-") return "";
  int pm = std::atoi(n.at("loss").c_str());
  std::string rate = n.at("rate") == "0" ? "unlimited" : n.at("rate") + " kbit/s";
  return ", loss " + std::to_string(pm / 10) + "." + std::to_string(pm % 10) + " %, " + rate +
         (n.count("linkq") && n.at("linkq") == "set" ? ", forced" : "");
}

std::string nodeLabel(const std::map<std::string, std::string>& n) {
  std::string s = n.at("name") + " [" + n.at("kind");
  // Routers are served by the air, so a zero pid marks only other kinds as stopped.
  if (n.at("pid") == "0" && n.at("kind") != "router") s += ", stopped";
  s += "]";
  if (n.at("ap") == "1") {
    s += " ap \"" + hexDecode(n.at("ssid")) + "\" ch " + n.at("apch");
    // Shown only when the air reports a radio channel that differs from the access point's
    // configured one.
    if (n.count("radioch") && n.at("radioch") != n.at("apch"))
      s += " (beacons on ch " + n.at("radioch") + ")";
    if (n.at("hidden") != "0") s += " hidden";
  }
  int level, quality;
  if (payloadLevel(hexDecode(n.at("ud")), &level, &quality))
    s += " level " + std::to_string(level) + " quality " + std::to_string(quality) + "%";
  if (n.at("monitor") == "1") s += " monitor ch " + n.at("wlanch");
  if (n.at("seg") != "-")
    s += " wired " + n.at("seg") + (n.at("cable") == "up" ? "" : " (cable cut)");
  return s;
}

// Roots are nodes whose parent is "-". Each node is followed by its children, indented two spaces
// under a root and three more per level after that. The depth limit stops a parent cycle from
// recursing forever. Nodes on a cycle not reachable from "-" are never printed.
void printTree(const std::vector<std::map<std::string, std::string>>& nodes,
               const std::string& parent, const std::string& indent, int depth) {
  if (depth > 32) return;
  for (const auto& n : nodes) {
    if (n.at("parent") != parent) continue;
    std::string line = indent + (parent == "-" ? "" : "`- ") + nodeLabel(n);
    // Only attached nodes have a signal to their parent.
    if (parent != "-") line += "  (" + n.at("sig") + " dBm" + linkQualityText(n) + ")";
    std::printf("%s\n", line.c_str());
    printTree(nodes, n.at("name"), parent == "-" ? "  " : indent + "   ", depth + 1);
  }
}

int cmdTree() {
  std::string err;
  auto nodes = listNodes(&err);
  if (!err.empty()) return fail(err);
  printTree(nodes, "-", "", 0);
  return 0;
}

int cmdStatus() {
  std::string err;
  auto nodes = listNodes(&err);
  if (!err.empty()) return fail(err);
  std::printf("kit %s: state %s, air namespace %s\n", g_kit.name.c_str(), g_kit.dir.c_str(),
              g_kit.netns.c_str());
  std::printf("%-12s %-8s %-12s %-8s %-8s %-5s %-17s %-4s %-12s %s\n", "NODE", "KIND", "STATE", "X",
              "Y", "DRV", "BSSID", "CH", "PARENT", "SIGNAL");
  for (const auto& n : nodes) {
    // Routers show "air", pid 0 shows "stopped", and anything else shows its pid. For a running
    // node, an app.exit file overrides this with its first line.
    std::string state = n.at("kind") == "router" ? "air"
                        : n.at("pid") == "0"     ? "stopped"
                                                 : "pid " + n.at("pid");
    std::string exitText;
    if (n.at("pid") != "0" &&
        readFile(g_kit.dir + "/nodes/" + n.at("name") + "/app.exit", &exitText))
      state = "app exit " + exitText.substr(0, exitText.find('\n'));
    std::printf("%-12s %-8s %-12s %-8s %-8s %-5s %-17s %-4s %-12s %s\n", n.at("name").c_str(),
                n.at("kind").c_str(), state.c_str(), n.at("x").c_str(), n.at("y").c_str(),
                n.at("ifup") == "1" ? "up" : "-", n.at("bssid").c_str(),
                n.at("ap") == "1" ? n.at("apch").c_str() : "-", n.at("parent").c_str(),
                n.at("parent") == "-" ? "-" : (n.at("sig") + " dBm").c_str());
  }
  // A second NODES request collects the LINK override lines. If it fails, no overrides are
  // printed.
  AirReply r = ask("NODES");
  for (const auto& l : r.lines)
    if (l.compare(0, 5, "LINK ") == 0) std::printf("override %s dBm\n", l.substr(5).c_str());
  return 0;
}

// The command gets a fixed environment and inherits only TZ. The kit's tools come first on PATH,
// and the driver library is preloaded into every program started this way.
std::vector<std::string> nodeEnv(const std::string& node) {
  std::vector<std::string> env = {
      "PATH=" + g_kit.libexec + "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=/root",
      "TERM=dumb",
      "CORVEL_EMU_DIR=" + g_kit.dir,
      "CORVEL_EMU_NODE=" + node,
      "LD_PRELOAD=" + g_kit.libexec + "/libcorvel_emu_driver.so"};
  if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  return env;
}

// Runs a command inside a node (its namespaces and environment) and returns
// its status. The namespaces are entered in a child, so this process stays
// outside and may enter again.
int cmdExec(const std::string& node, std::vector<std::string> argv) {
  // Accepts both "exec NAME -- CMD" and "exec NAME CMD".
  if (!argv.empty() && argv[0] == "--") argv.erase(argv.begin());
  if (argv.empty()) return fail("exec needs a command");
  AirReply r = ask("NODE_PID " + node);
  if (!r.ok || r.lines.empty()) return fail(r.ok ? "no pid" : r.error);
  std::string pid = splitWords(r.lines[0]).back();
  // setns is applied in this order, with the mount namespace last. All five descriptors are opened
  // here, before the fork.
  std::vector<std::pair<const char*, int>> spaces = {{"net", CLONE_NEWNET},
                                                     {"uts", CLONE_NEWUTS},
                                                     {"ipc", CLONE_NEWIPC},
                                                     {"pid", CLONE_NEWPID},
                                                     {"mnt", CLONE_NEWNS}};
  std::vector<UniqueFd> fds;
  for (auto& s : spaces) {
    UniqueFd fd(::open(("/proc/" + pid + "/ns/" + s.first).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
      return fail(std::string("cannot open the node's ") + s.first +
                  " namespace: " + std::strerror(errno));
    fds.push_back(std::move(fd));
  }
  std::vector<std::string> env = nodeEnv(node);
  std::vector<char*> envp, av;
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  for (auto& a : argv) av.push_back(&a[0]);
  av.push_back(nullptr);
  // Flushed before forking, so buffered output is not also held in the children's copies of stdio.
  std::fflush(nullptr);
  // Mirrors the shell's convention: the exit code, or 128 plus the signal number.
  auto waitStatus = [](pid_t child) {
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  };
  pid_t outer = ::fork();
  if (outer < 0) return fail("fork failed");
  // This middle child enters the namespaces. It then only forks the command and passes on its
  // status.
  if (outer == 0) {
    for (size_t i = 0; i < spaces.size(); ++i) {
      if (::setns(fds[i].get(), spaces[i].second) != 0) {
        std::fprintf(stderr, "corvel-emu: cannot enter the node's %s namespace: %s\n",
                     spaces[i].first, std::strerror(errno));
        _exit(126);
      }
    }
    // A new PID namespace applies to children only.
    pid_t inner = ::fork();
    if (inner < 0) _exit(126);
    if (inner == 0) {
      if (::chdir("/") != 0) _exit(126);
      // The command also runs with exactly nodeEnv, since execvp passes environ on.
      environ = envp.data();  // the command is looked up on the node's PATH
      ::execvp(av[0], av.data());
      std::fprintf(stderr, "corvel-emu: cannot run %s: %s\n", av[0], std::strerror(errno));
      _exit(127);
    }
    ::signal(SIGINT, SIG_IGN);
    _exit(waitStatus(inner));
  }
  ::signal(SIGINT, SIG_IGN);
  int status = waitStatus(outer);
  ::signal(SIGINT, SIG_DFL);
  return status;
}

// Exit status 2 marks a usage error.
int usage() {
  std::fprintf(
      stderr,
      "usage: corvel-emu [--kit NAME] COMMAND ...\n"
      "  up | down [--purge] | status | tree\n"
      "  add-recorder|add-camera|add-node NAME [--x X] [--y Y] [--wired SEG] [--config DIR] [-- "
      "APP ARGS...]\n"
      "  add-router NAME --ssid SSID [--psk PASS] [--channel N] [--x X] [--y Y] [--wired SEG]\n"
      "  add-rogue NAME [--x X] [--y Y] [--channel N] [--level L] [--quality Q] [--ssid SSID]\n"
      "  add-segment SEG | remove NAME\n"
      "  move NAME X Y | link A B DBM|auto | cable NAME up|down\n"
      "  linkq NAME LOSS-PER-MILLE RATE-KBIT|auto   (the station NAME's association; rate 0 = "
      "unlimited)\n"
      "  kill NAME | start NAME | restart NAME | kill-hostapd NAME | restart-hostapd NAME\n"
      "  inject NAME CHANNEL HEXFRAME | exec NAME -- CMD [ARGS...] | log NAME | dir\n");
  return 2;
}

}  // namespace

// The kit name comes from CORVEL_EMU_KIT first. Leading --kit=NAME words then override it, the
// last one winning, and after them one "--kit NAME" pair.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (const char* k = std::getenv("CORVEL_EMU_KIT")) g_kit.name = k;
  while (!a.empty() && a[0].compare(0, 6, "--kit=") == 0) {
    g_kit.name = a[0].substr(6);
    a.erase(a.begin());
  }
  if (a.size() >= 2 && a[0] == "--kit") {
    g_kit.name = a[1];
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.empty()) return usage();
  if (!validName(g_kit.name)) return fail("bad kit name");
  g_kit.dir = kitStateDir(g_kit.name);
  g_kit.netns = airNetnsName(g_kit.name);
  g_kit.libexec = selfDir();
  // Checked after name validation, so a bad kit name or usage error is reported without root.
  if (::geteuid() != 0) return fail("must run as root (namespaces, interfaces, mounts)");

  std::string cmd = a[0];
  std::vector<std::string> rest(a.begin() + 1, a.end());
  // Each command requires an exact word count. Any other count falls through to usage.
  auto n = [&](size_t k) { return rest.size() == k; };
  if (cmd == "up" && n(0)) return cmdUp();
  if (cmd == "down" && (n(0) || (n(1) && rest[0] == "--purge"))) return cmdDown(n(1));
  if (cmd == "status" && n(0)) return cmdStatus();
  if (cmd == "tree" && n(0)) return cmdTree();
  // printf returns a negative value only on error, giving status 1, and 0 otherwise.
  if (cmd == "dir" && n(0)) return std::printf("%s\n", g_kit.dir.c_str()) < 0;
  if (cmd == "add-recorder") return cmdAddNode("recorder", rest);
  if (cmd == "add-camera") return cmdAddNode("camera", rest);
  if (cmd == "add-node") return cmdAddNode("node", rest);
  if (cmd == "add-router") return cmdAddRouter(rest);
  if (cmd == "add-rogue") return cmdAddRogue(rest);
  if (cmd == "add-segment" && n(1)) return simple("SEG_ADD " + rest[0]);
  if (cmd == "remove" && n(1)) return simple("NODE_DEL " + rest[0]);
  if (cmd == "move" && n(3)) return simple("MOVE " + rest[0] + " " + rest[1] + " " + rest[2]);
  if (cmd == "link" && n(3)) return simple("LINK " + rest[0] + " " + rest[1] + " " + rest[2]);
  if (cmd == "linkq" && n(2) && rest[1] == "auto") return simple("LINKQ " + rest[0] + " auto");
  if (cmd == "linkq" && n(3)) return simple("LINKQ " + rest[0] + " " + rest[1] + " " + rest[2]);
  if (cmd == "cable" && n(2)) return simple("CABLE " + rest[0] + " " + rest[1]);
  if (cmd == "kill" && n(1)) return simple("NODE_KILL " + rest[0]);
  if (cmd == "start" && n(1)) return simple("NODE_START " + rest[0]);
  if (cmd == "restart" && n(1)) return simple("NODE_RESTART " + rest[0]);
  if (cmd == "kill-hostapd" && n(1)) return cmdExec(rest[0], {"busybox", "killall", "hostapd"});
  // The old hostapd pids are recorded before the kill, so the wait covers exactly those processes.
  // It lasts up to 300 ms before the new one starts, and the kill's status is ignored.
  if (cmd == "restart-hostapd" && n(1)) {
    std::vector<pid_t> old = nodeProcesses(rest[0], "hostapd");
    cmdExec(rest[0], {"busybox", "killall", "hostapd"});
    // The old one withdraws its access point as it ends.
    waitForExit(old, 300);
    // hostapd's -B runs it in the background and -ddddd raises its debug output.
    return cmdExec(rest[0], {"hostapd", "/ext/demo/wifi/hostapd.conf", "-B", "-ddddd"});
  }
  if (cmd == "inject" && n(3)) return simple("INJECT " + rest[0] + " " + rest[1] + " " + rest[2]);
  if (cmd == "exec" && rest.size() >= 2)
    return cmdExec(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  if (cmd == "log" && n(1))
    return std::printf("%s/nodes/%s/node.log\n", g_kit.dir.c_str(), rest[0].c_str()) < 0;
  return usage();
}
