// wpa_cli scan listings: any text parses without fault; every parsed line
// has a real channel and a well-formed BSSID; the network search returns
// only a line whose name column is exactly the escaped name, and the
// strongest of them. The first input line is the name looked for.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/parse.h"

using namespace corvel::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size > 8192 ? 8192 : size);
  const size_t nl = input.find('\n');
  const std::string ssid = nl == std::string::npos ? input : input.substr(0, nl);
  const std::string listing = nl == std::string::npos ? std::string() : input.substr(nl + 1);

  int strongest = -100000;
  bool any = false;
  for (const std::string& line : SplitTextLines(listing)) {
    ScanLine entry;
    if (!ParseScanResultLine(line, &entry)) continue;
    if (entry.bssid.size() != 17 || entry.channel <= 0 || entry.channel > 177) std::abort();
    if (ChannelOfFrequency(entry.frequency) != entry.channel) std::abort();
    if (entry.signal < -1000 || entry.signal > 1000) std::abort();
    if (!ssid.empty() && entry.ssid == EscapeSsid(ssid)) {
      any = true;
      if (entry.signal > strongest) strongest = entry.signal;
    }
  }
  ScanLine found;
  const bool hit = FindNetworkInScan(listing, ssid, &found);
  if (hit != any) std::abort();
  if (hit && (found.ssid != EscapeSsid(ssid) || found.signal != strongest)) std::abort();
  return 0;
}
