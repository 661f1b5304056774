// Command runners (system_cmd, cmd2_system, CommandPipe), the quoting
// helper and the layer's lock.
//
// Children are started with posix_spawn (clone with a shared address space
// until exec), never with fork(): a large recorder process does not pay for
// copying its page tables on every command. Each child gets the default
// signal dispositions, an empty signal mask and no descriptor from 3 up.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "platform/exported_object.h"
#include "platform/fault.h"
#include "platform/internal.h"
#include "platform/seam.h"

extern char** environ;

// The platform layer's lock (default kind, not recursive). The storage has a
// hidden name; the exported `mutex` is an alias of it (see exported_object.h).
extern "C" {
__attribute__((visibility("hidden"))) pthread_mutex_t corvel_platform_mutex =
    PTHREAD_MUTEX_INITIALIZER;
}
extern "C" pthread_mutex_t mutex __attribute__((alias("corvel_platform_mutex")));

namespace corvel {
namespace platform {

namespace {

class SpawnSetup {
 public:
  // stdoutFd >= 0 becomes the child's standard output.
  explicit SpawnSetup(int stdoutFd) {
    posix_spawn_file_actions_init(&actions_);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions_, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    posix_spawnattr_init(&attr_);
    sigset_t set;
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attr_, &set);
    sigfillset(&set);
    posix_spawnattr_setsigdefault(&attr_, &set);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // "/bin/sh" "-c" cmd. 0 or an errno value. When /bin/sh cannot be
  // executed the child ends with _exit(127) and posix_spawn reports the
  // error here.
  int SpawnShell(const char* cmd, pid_t* pid) {
    char sh[] = "sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(cmd), nullptr};
    if (FaultAt(FaultPoint::kProcessStart)) return EAGAIN;
    return posix_spawn(pid, "/bin/sh", &actions_, &attr_, argv, environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Raw wait status, or -1 when waiting fails other than by a signal.
int WaitChild(pid_t pid, bool reportInterrupts) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) return status;
    if (errno == EINTR) {
      if (reportInterrupts) printf("cmd got EINTR\n");
      continue;
    }
    printf("cmd fail: %s\n", strerror(errno));
    return -1;
  }
}

thread_local bool t_holdsPlatformLock = false;

}  // namespace

std::string ShellQuote(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

int RunCommand(const std::string& cmd) { return system_cmd(cmd.c_str()); }

int RunCommandRetryOnce(const std::string& cmd) {
  int rc = RunCommand(cmd);
  if (rc != -1) return rc;
  corvel::sys::SleepMs(2000);
  return RunCommand(cmd);
}

CommandPipe::CommandPipe(const std::string& cmd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  fflush(stdout);
  pid_t pid = -1;
  int rc = SpawnSetup(fds[1]).SpawnShell(cmd.c_str(), &pid);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    errno = rc;
    return;
  }
  stream_ = fdopen(fds[0], "r");
  if (stream_ == nullptr) {
    int err = errno;
    close(fds[0]);
    WaitChild(pid, false);
    errno = err;
    return;
  }
  pid_ = pid;
}

CommandPipe::CommandPipe(CommandPipe&& other) noexcept : stream_(other.stream_), pid_(other.pid_) {
  other.stream_ = nullptr;
  other.pid_ = -1;
}

CommandPipe::~CommandPipe() { Close(); }

bool CommandPipe::ReadLine(char* buf, int size) {
  if (FaultAt(FaultPoint::kPipeRead)) return false;
  return stream_ != nullptr && fgets(buf, size, stream_) != nullptr;
}

bool CommandPipe::ReadAll(std::string* text, size_t maxBytes) {
  text->clear();
  if (stream_ == nullptr) return false;
  bool whole = true;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stream_)) > 0) {
    if (text->size() + n > maxBytes) {
      whole = false;
      n = maxBytes - text->size();
    }
    text->append(buf, n);
  }
  return whole;
}

int CommandPipe::Close() {
  if (stream_ == nullptr) return -1;
  fclose(stream_);
  stream_ = nullptr;
  int status = WaitChild(pid_, false);
  pid_ = -1;
  return status;
}

PlatformLock::PlatformLock() {
  if (t_holdsPlatformLock) {
    // The lock is not recursive: this would deadlock.
    fprintf(stderr, "[velmo]platform lock taken twice by one thread\n");
    abort();
  }
  pthread_mutex_lock(PlatformMutex());
  held_ = true;
  t_holdsPlatformLock = true;
}

void PlatformLock::Unlock() {
  if (!held_) return;
  held_ = false;
  t_holdsPlatformLock = false;
  pthread_mutex_unlock(PlatformMutex());
}

namespace {
std::mutex g_resourceLocks[static_cast<size_t>(Resource::kCount)];
}  // namespace

ResourceLock::ResourceLock(Resource r) : resource_(r) {
  if (t_holdsPlatformLock) {
    // Waiting for a daemon operation while holding `mutex` is exactly the
    // stall this lock exists to prevent (and the wrong order).
    fprintf(stderr, "[velmo]resource lock taken inside the platform lock\n");
    abort();
  }
  g_resourceLocks[static_cast<size_t>(r)].lock();
}

ResourceLock::~ResourceLock() { g_resourceLocks[static_cast<size_t>(resource_)].unlock(); }

pthread_mutex_t* PlatformMutex() noexcept {
  static pthread_mutex_t* const lock = ExportedObject("mutex", &corvel_platform_mutex);
  return lock;
}

}  // namespace platform
}  // namespace corvel

using corvel::platform::CommandPipe;

int system_cmd(const char* cmd) {
  if (cmd == nullptr) return -1;
  fflush(stdout);
  pid_t pid = -1;
  int rc = corvel::platform::SpawnSetup(-1).SpawnShell(cmd, &pid);
  if (rc != 0) {
    printf("cmd fail: %s\n", strerror(rc));
    return -1;
  }
  return corvel::platform::WaitChild(pid, true);
}

const char* cmd2_system(const char* cmd) {
  thread_local char lastLine[1024];
  if (cmd == nullptr) return nullptr;
  return corvel::platform::NoThrow<const char*>(nullptr, [&]() -> const char* {
    CommandPipe pipe(cmd);
    if (!pipe.started()) return nullptr;
    memset(lastLine, 0, sizeof lastLine);
    bool any = false;
    while (pipe.ReadLine(lastLine, sizeof lastLine)) any = true;
    pipe.Close();
    return any ? lastLine : nullptr;
  });
}
