/*
 * Process setup for the emulated daemons. daemonize detaches through a double fork, and
 * writePidFile records the calling process's pid, so called after daemonize it stores the daemon's
 * own pid. debugLine writes to standard output only while setDebugLevel holds a level above zero.
 * nodeName reads the node from the environment and gives "" when the variable is unset.
 */
#include "daemon_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <cstdlib>

namespace corvel_emu {

bool daemonize() {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child > 0) {
    int status = 0;
    // The original process exits with the intermediate child's status, so a failed setsid or
    // second fork shows up as exit code 1.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  if (::setsid() < 0) ::_exit(1);
  pid_t grandchild = ::fork();
  if (grandchild < 0) ::_exit(1);
  // The grandchild is not a session leader, so a terminal it opens later cannot become its
  // controlling terminal.
  if (grandchild > 0) ::_exit(0);
  if (::chdir("/") != 0) {
    // Staying in the old directory is harmless.
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    // If open returned 0, 1 or 2, that number is now a standard stream and must stay open.
    if (devnull > STDERR_FILENO) ::close(devnull);
  }
  return true;
}

bool writePidFile(const std::string& path) {
  if (path.empty()) return true;
  return writeFileAtomic(path, std::to_string(::getpid()) + "\n");
}

namespace {
std::atomic<int> gDebugLevel{0};
std::mutex gDebugMutex;
}  // namespace

void setDebugLevel(int level) { gDebugLevel = level; }

void debugLine(const std::string& text) {
  if (gDebugLevel.load() <= 0) return;
  // The mutex keeps lines from different threads from interleaving.
  std::lock_guard<std::mutex> lk(gDebugMutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string nodeName() {
  const char* n = std::getenv("CORVEL_EMU_NODE");
  return n ? n : "";
}

}  // namespace corvel_emu
