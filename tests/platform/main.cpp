// Runs the platform tests. As root, the whole run happens inside fresh
// network, mount and PID namespaces that exist only as long as this process:
// interfaces, bridges, /tmp files and every process a command started (even
// a daemon left behind by a failed test) vanish with it, so nothing needs
// cleaning up on any path. Without root, the tests that need it skip.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/platform/support.h"

namespace {

bool ListingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  return false;
}

// Inside the new namespaces: /proc for our PID namespace, /sys for our
// network namespace (sysfs shows the mounting namespace's interfaces) and a
// private /tmp.
bool MountSandbox() {
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
         mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
         mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (ListingOnly(argc, argv) || geteuid() != 0) return RUN_ALL_TESTS();
  if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) {
    fprintf(stderr, "no private namespaces (%s): root-only tests skip\n", strerror(errno));
    return RUN_ALL_TESTS();
  }
  fflush(nullptr);
  pid_t child = fork();  // becomes PID 1 of the new PID namespace
  if (child < 0) return 1;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!MountSandbox()) {
      perror("sandbox mounts");
      _exit(1);
    }
    ptest::g_sandboxed = true;
    int rc = RUN_ALL_TESTS();
    fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
