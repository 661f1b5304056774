// The paired-device table image as the application's load callback hands it
// back (a file the application keeps: truncated, corrupted or forged), then
// the table operations the API offers. Properties: the table never holds
// more than 14 entries, and what it saves loads back to the same entries.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cfg.h"
#include "core/global.h"

namespace {

bool SameEntries(const std::vector<WifiCfg>& a, const std::vector<WifiCfg>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) return false;
  return true;
}

}  // namespace

// Input: [operation byte][MAC 6][image ...].
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const uint8_t op = data[0];
  const unsigned char* mac = data + 1;
  const uint8_t* image = data + 7;
  const size_t imageLen = size - 7;
  std::vector<unsigned char> saved;
  Cfg cfg(
      [&](char* buf, unsigned len) {
        saved.assign(buf, buf + len);
        return static_cast<int>(len);
      },
      [&](char* buf, unsigned len) {
        const size_t n = imageLen < len ? imageLen : len;
        std::memcpy(buf, image, n);
        return static_cast<int>(n);
      });
  if (cfg.Count() > CORVEL_MAX_DEVICES) std::abort();

  WifiCfg entry{};
  std::memcpy(entry.mac, mac, 6);
  entry.kind = op & 1;
  switch ((op >> 1) & 3) {
    case 0:
      cfg.Update_Cfg(entry);
      break;
    case 1:
      cfg.DelMac2MacArray(mac);
      break;
    case 2:
      cfg.CleanRouteMacAry(op >> 3);
      break;
    default: {
      unsigned char macs[84];
      if (cfg.GetMacAry(macs) != static_cast<int>(cfg.Count())) std::abort();
    }
  }
  if (cfg.Count() > CORVEL_MAX_DEVICES) std::abort();

  if (!saved.empty()) {
    Cfg again([](char*, unsigned len) { return static_cast<int>(len); },
              [&](char* buf, unsigned len) {
                if (saved.size() != len) std::abort();
                std::memcpy(buf, saved.data(), len);
                return static_cast<int>(len);
              });
    if (!SameEntries(cfg.Entries(), again.Entries())) std::abort();
  }
  return 0;
}
