// The few outside-world services the logic needs besides the exported
// platform functions. Together with those functions this is the seam where
// the unit tests link an in-memory chip and a virtual clock instead.
#pragma once

namespace corvel {
namespace sys {

// Every wait of the logic goes through here.
void SleepMs(int ms);

// Milliseconds of a monotonic clock (arbitrary origin); the time the logic
// keeps (how long a rejected node is left out) is counted on it.
long long NowMs();

// True when the path exists (for example "/sys/class/net/wlan0").
bool PathExists(const char* path);

}  // namespace sys
}  // namespace corvel
