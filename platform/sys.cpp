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

bool PathExists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

}  // namespace sys
}  // namespace corvel
