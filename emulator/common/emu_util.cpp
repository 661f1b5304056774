/*
 * Shared helpers for naming kits and nodes, deriving stable MACs from a node name by hashing, and
 * converting MACs and Wi-Fi channels. runCommand spawns a program without a shell and can capture
 * its output through a pipe. writeFileAtomic, readFile and makeDirs handle the kit's files.
 * waitForExit watches processes through pidfds against a deadline taken from monoMs. Each
 * descriptor these functions open is held in a UniqueFd, so early returns close it.
 */
#include "emu_util.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace corvel_emu {

// Closes the old descriptor before taking the new one; called with no argument, it only closes.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string kitStateDir(const std::string& kit) { return std::string(kStateRoot) + "/" + kit; }

std::string airNetnsName(const std::string& kit) { return "corvel-" + kit + "-air"; }

bool validName(const std::string& name) {
  // Example: "node-1" passes, while "-node", "a.b" and any 25-character name fail.
  if (name.empty() || name.size() > 24 || name[0] == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::array<uint8_t, 6> nodeMacBytes(const std::string& node, NodeIf which) {
  // FNV-1a over the name; the first byte carries the locally administered
  // bit, and the interfaces of one node differ in one bit of that byte.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : node) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Final mix so that names differing in one letter differ in every byte.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  std::array<uint8_t, 6> m{};
  // Byte 0 is 0x02 for Wlan0, 0x06 for P2p0 and 0x0a for Eth0. Bytes 1..5 come from the low 40
  // bits of the hash, lowest first, so a node's three MACs share them.
  m[0] = 0x02;
  for (int i = 1; i < 6; ++i) m[i] = static_cast<uint8_t>(h >> (8 * (i - 1)));
  if (which == NodeIf::P2p0) m[0] |= 0x04;
  if (which == NodeIf::Eth0) m[0] |= 0x08;
  return m;
}

std::string nodeMac(const std::string& node, NodeIf which) {
  auto m = nodeMacBytes(node, which);
  return macToText(m.data());
}

std::string macToText(const uint8_t* mac) {
  // 17 characters plus the terminating NUL fit exactly.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return buf;
}

bool macFromText(const std::string& text, uint8_t* mac) {
  // Accepts only aa:bb:cc:dd:ee:ff, in either case. When it returns false, mac may already hold
  // the bytes parsed before the bad character.
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[i * 3 + j];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    if (i < 5 && text[i * 3 + 2] != ':') return false;
    mac[i] = static_cast<uint8_t>(v);
  }
  return true;
}

int runCommand(const std::vector<std::string>& argv, std::string* output, bool mergeStderr) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipefd[2] = {-1, -1};
  // The pipe is made only when output is wanted. O_CLOEXEC keeps the parent's ends out of the
  // child, while dup2 onto 1 and 2 gives the child copies without that flag.
  if (output && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  UniqueFd rd(pipefd[0]), wr(pipefd[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (output) {
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    if (mergeStderr)
      posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Standard input always reads /dev/null, so the command cannot wait on the caller's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and default handlers, whatever the caller has masked
  // or installed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns an error number instead of setting errno, and a command missing from PATH
  // also ends here as -1.
  if (rc != 0) return -1;
  // Closing the parent's write end is required: while this process still holds a writer, the read
  // below would never see end of file.
  wr.reset();
  if (output) {
    output->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Example: a command killed by signal 9 returns 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool writeFileAtomic(const std::string& path, const std::string& content, unsigned mode) {
  // The temp file sits in the target's directory, so rename stays on one file system and replaces
  // path in one step. Readers see either the old content or the new.
  std::string tmp = path + ".tmpXXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  UniqueFd fd(::mkstemp(name.data()));
  if (!fd.valid()) return false;
  size_t off = 0;
  bool ok = true;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // mkstemp creates the file as 0600, so fchmod applies the requested mode. fsync flushes the data
  // before rename makes it visible.
  ok = ok && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
  fd.reset();
  // On any failure the temp file is removed and path is left untouched.
  if (!ok || ::rename(name.data(), path.c_str()) != 0) {
    ::unlink(name.data());
    return false;
  }
  return true;
}

bool readFile(const std::string& path, std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  // *out is cleared only after open succeeds; after a read error it holds the bytes read so far.
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t i = 0;
  // Creates each prefix in turn: "a/b/c" tries "a", "a/b", then "a/b/c". A leading '/' gives an
  // empty first prefix, which is skipped, and levels that already exist are accepted.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  struct stat st {};
  // EEXIST also covers a plain file with that name, so the final stat confirms a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool waitForExit(const std::vector<pid_t>& pids, int timeoutMs) {
  std::vector<UniqueFd> owners;
  std::vector<pollfd> fds;
  for (pid_t pid : pids) {
    // A pidfd becomes readable once its process has ended, so poll can wait on processes that are
    // not children of this one.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      if (errno == ESRCH) continue;  // gone already
      return false;                  // cannot wait on it
    }
    owners.emplace_back(fd);
    fds.push_back({fd, POLLIN, 0});
  }
  // One deadline covers all pids and each poll gets only the time left, so EINTR and early
  // wake-ups never extend the total wait.
  const int64_t deadline = monoMs() + timeoutMs;
  size_t ended = 0;
  while (ended < fds.size()) {
    int64_t left = deadline - monoMs();
    if (left <= 0) return false;
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (rc < 0 && errno != EINTR) return false;
    for (auto& p : fds) {
      // Any returned event counts as ended, error flags included.
      if (p.fd >= 0 && p.revents) {
        p.fd = -1;  // poll skips it from now on
        ++ended;
      }
    }
  }
  return true;
}

int64_t monoMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int channelToMhz(int channel) {
  // Example: channel 6 gives 2437 MHz and channel 36 gives 5180 MHz.
  if (channel >= 1 && channel <= 13) return 2407 + 5 * channel;
  if (channel == 14) return 2484;
  if (channel >= 32 && channel <= 177) return 5000 + 5 * channel;
  return 0;
}

int mhzToChannel(int mhz) {
  if (mhz == 2484) return 14;
  // Integer division rounds down: 2437 and 2439 both give 6.
  if (mhz >= 2412 && mhz <= 2472) return (mhz - 2407) / 5;
  if (mhz >= 5160 && mhz <= 5885) return (mhz - 5000) / 5;
  return 0;
}

// Level and quality bytes of a beacon payload: Base64 of a 68-byte record,
// byte 0 the hop level, byte 1 the path quality in percent.
bool payloadLevel(const std::string& text, int* level, int* quality) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Three characters hold 18 bits, enough for the first two bytes, yet a full four-character group
  // is required. Example: "AWQ=" has A=0, W=22 and Q=16, so level = 0<<2 | 22>>4 = 1 and quality =
  // (22&15)<<4 | 16>>2 = 100.
  if (text.size() < 4) return false;
  int a = val(text[0]), b = val(text[1]), c = val(text[2]);
  if (a < 0 || b < 0 || c < 0) return false;
  *level = (a << 2) | (b >> 4);
  *quality = ((b & 15) << 4) | (c >> 2);
  return true;
}

}  // namespace corvel_emu
