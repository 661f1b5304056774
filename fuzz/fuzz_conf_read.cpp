// The readers of wpa_supplicant.conf and hostapd.conf: any file text reads
// without fault; a key is found only on a line that starts with it; the
// control directory is never empty or longer than allowed; every number
// read back lies in its range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/parse.h"

using namespace corvel::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size > 16384 ? 16384 : size);

  std::string value, dir;
  if (FindConfigValue(text, "ctrl_interface", &value)) {
    if (value.find('\n') != std::string::npos) std::abort();
    bool onLine = false;
    for (const std::string& line : SplitTextLines(text)) {
      const size_t start = line.find_first_not_of(" \t");
      if (start != std::string::npos && line.compare(start, 15, "ctrl_interface=") == 0 &&
          line.substr(start + 15) == value) {
        onLine = true;
        break;
      }
    }
    if (!onLine) std::abort();
    if (ControlDirOfValue(value, 47, &dir) && (dir.empty() || dir.size() > 47)) std::abort();
  }

  const HostapdFields f = ReadHostapdFields(text);
  if (f.hasChannel && (f.channel < 0 || f.channel > 255)) std::abort();
  if (f.hasHidden && (f.hidden < 0 || f.hidden > 2)) std::abort();
  if (f.hasWpa && (f.wpa < -1 || f.wpa > 3)) std::abort();
  if (f.ssid.find('\n') != std::string::npos || f.passphrase.find('\n') != std::string::npos)
    std::abort();
  return 0;
}
