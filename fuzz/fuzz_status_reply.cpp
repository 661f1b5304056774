// wpa_supplicant STATUS replies and the range-checked number reader: any
// reply gives one of the five state codes, decided by the first
// "wpa_state=" line; any text gives a number inside the bounds or
// nothing, never a wrapped one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/parse.h"

using namespace corvel::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size > 8192 ? 8192 : size);
  const int code = StatusStateCode(reply);
  if (code > 0 || code < -4) std::abort();
  // Only the first state line counts: what follows it never changes the
  // answer, and without one the answer is "other".
  bool seen = false;
  for (const std::string& line : SplitTextLines(reply))
    seen = seen || line.compare(0, 10, "wpa_state=") == 0;
  if (!seen && code != -4) std::abort();
  if (seen && StatusStateCode(reply + "\nwpa_state=COMPLETED\nwpa_state=INACTIVE\n") != code)
    std::abort();

  const long bounds[][2] = {{0, 255}, {-1000, 1000}, {1, 100000}, {0, 2}};
  for (const auto& b : bounds) {
    int value = 12345;
    if (ParseRangedInt(reply, b[0], b[1], &value)) {
      if (value < b[0] || value > b[1]) std::abort();
      // What strtol reads from the same short text, when it reads all of it.
      char* end = nullptr;
      const long expected = reply.size() < 12 ? std::strtol(reply.c_str(), &end, 10) : value;
      if (expected != value || (end != nullptr && *end != '\0')) std::abort();
    } else if (value != 12345) {
      std::abort();
    }
  }
  return 0;
}
