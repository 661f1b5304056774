// The rewrites of hostapd.conf and wpa_supplicant.conf: any file text and
// any name and passphrase edit without fault; what the edits print never
// depends on the passphrase (so it never shows it); no line is added or
// removed; a name the file can hold reads back unchanged from hostapd.conf.
//
// Input: name, NUL, passphrase, NUL, one byte of flags, one byte of
// channel, then the file text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/conf_edit.h"
#include "platform/parse.h"

using namespace corvel::platform;

namespace {

std::string Printed(const EditResult& r) {
  std::string all;
  for (const std::string& line : r.printed) all += line + "\n";
  return all;
}

size_t LineEnds(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size > 2048 ? 2048 : size);
  const size_t a = input.find('\0');
  if (a == std::string::npos) return 0;
  const size_t b = input.find('\0', a + 1);
  if (b == std::string::npos || b + 3 > input.size()) return 0;
  const std::string ssid = input.substr(0, a);
  const std::string passphrase = input.substr(a + 1, b - a - 1);
  const uint8_t flags = uint8_t(input[b + 1]);
  const int channel = uint8_t(input[b + 2]);
  const std::string text = input.substr(b + 3);
  const std::string other = "\x01\x02other-secret";
  // The callers refuse a name or passphrase with a line break before any
  // edit; whatever else they hold must keep the file's lines.
  const bool keepsLines = !BreaksConfigLine(ssid) && !BreaksConfigLine(passphrase);

  ApSettings ap;
  ap.ssid = ssid;
  ap.passphrase = passphrase;
  ap.channel = channel;
  ap.htCapab = flags & 1;
  ap.openNetwork = flags & 2;
  ap.hidden = (flags >> 2) & 3;
  ap.special = flags >> 4;
  const EditResult hostapd = EditHostapdConf(text, ap);
  ap.passphrase = other;
  const EditResult hostapdOther = EditHostapdConf(text, ap);
  if (Printed(hostapd) != Printed(hostapdOther)) std::abort();
  if (keepsLines && LineEnds(hostapd.text) != LineEnds(text)) std::abort();
  if (keepsLines) {
    bool hadSsid = false;
    for (const std::string& line : SplitTextLines(text))
      hadSsid = hadSsid || line.compare(0, 5, "ssid=") == 0;
    const HostapdFields back = ReadHostapdFields(hostapd.text);
    if (hadSsid && (!back.hasSsid || back.ssid != ssid)) std::abort();
  }

  StaSettings sta;
  sta.ssid = ssid;
  sta.passphrase = passphrase;
  sta.secured = flags & 1;
  const EditResult wpa = EditWpaSupplicantConf(text, sta);
  sta.passphrase = other;
  const EditResult wpaOther = EditWpaSupplicantConf(text, sta);
  if (Printed(wpa) != Printed(wpaOther)) std::abort();
  if (keepsLines && LineEnds(wpa.text) != LineEnds(text)) std::abort();
  return 0;
}
