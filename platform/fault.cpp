/*
 * Keeps the armed fault points as bits of one atomic word, bit n for the point whose enum value is
 * n, and gives each point a readable name.
 */
#include "platform/fault.h"

namespace corvel {
namespace platform {

std::atomic<unsigned> g_armedFaults{0};

void ArmFaultForTest(FaultPoint p, bool armed) {
  // Example: kConfigRename (3) sets or clears bit value 8 and leaves the other bits untouched.
  const unsigned bit = 1u << static_cast<unsigned>(p);
  if (armed)
    g_armedFaults.fetch_or(bit);
  else
    g_armedFaults.fetch_and(~bit);
}

const char* FaultName(FaultPoint p) {
  // kCount and values outside the enum give "?".
  switch (p) {
    case FaultPoint::kProcessStart:
      return "process start";
    case FaultPoint::kPipeRead:
      return "pipe read";
    case FaultPoint::kConfigNoSpace:
      return "config write: no space";
    case FaultPoint::kConfigRename:
      return "config write: rename";
    case FaultPoint::kControlTimeout:
      return "control-socket timeout";
    case FaultPoint::kDriverIoctl:
      return "driver ioctl";
    case FaultPoint::kCount:
      break;
  }
  return "?";
}

}  // namespace platform
}  // namespace corvel
