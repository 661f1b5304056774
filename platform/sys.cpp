// The outside-world services of platform/seam.h. Kept alone in this file so
// that a test program can link its own virtual clock in their place.
#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include "platform/seam.h"

namespace corvel {
namespace sys {

void SleepMs(int ms) {
  if (ms <= 0) return;
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = long(ms % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

long long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool PathExists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

}  // namespace sys
}  // namespace corvel
