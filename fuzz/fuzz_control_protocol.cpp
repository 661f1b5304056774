// The example applications' control socket: one request line from any local
// client. Properties: no accepted word holds a control character other than
// a tab, and every accepted request quotes back to the same words.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto words = corvel_app::splitRequest(line);
  if (!words) return 0;
  for (const std::string& w : *words)
    for (unsigned char c : w)
      if (c < 0x20 && c != '\t') std::abort();
  const auto back = corvel_app::splitRequest(corvel_app::joinRequest(*words));
  if (!back || *back != *words) std::abort();
  if (!words->empty())
    (void)corvel_app::parseKeyValues(*words, 1, {"ssid", "passphrase", "channel"});
  return 0;
}
