// Named fault points of the platform layer, for tests: each point stands
// where an outside failure can strike (a process that cannot be started, a
// pipe that reads nothing, a configuration write that finds no space or
// cannot be renamed into place, a control socket that never answers, a
// driver ioctl that fails). A test arms a point through ArmFaultForTest;
// nothing else can (no environment variable, no exported symbol), and an
// unarmed layer pays one relaxed atomic load per point.
#pragma once

#include <atomic>

namespace corvel {
namespace platform {

enum class FaultPoint : unsigned {
  kProcessStart,    // posix_spawn of a command fails (EAGAIN)
  kPipeRead,        // a command's output pipe reads nothing
  kConfigNoSpace,   // writing a configuration file fails (ENOSPC)
  kConfigRename,    // renaming the written file into place fails (EIO)
  kControlTimeout,  // wpa_supplicant's control socket gives no reply in time
  kDriverIoctl,     // a private ioctl of the driver fails (EIO)
  kCount
};

extern std::atomic<unsigned> g_armedFaults;

// True when the point is armed (the failure is to be simulated here).
inline bool FaultAt(FaultPoint p) {
  const unsigned armed = g_armedFaults.load(std::memory_order_relaxed);
  return armed != 0 && (armed & (1u << static_cast<unsigned>(p))) != 0;
}

// Tests only: arms or disarms one point.
void ArmFaultForTest(FaultPoint p, bool armed);
const char* FaultName(FaultPoint p);

}  // namespace platform
}  // namespace corvel
