// A scan reply as the driver delivers it, through the parent rating, into
// Connect on the fake chip: beacon user data, names, channels and signal
// levels are all the sender's choice.
#include <cstdlib>
#include <cstring>

#include "core/global.h"
#include "core/records.h"
#include "fuzz/fake_kit.h"
#include "tests/unit/fake_chip.h"

// Input: [flags][up to 8 scan entries of 308 bytes]. Flags bit 0: the first
// entry's BSSID is a paired camera; bit 1: it is the router (a local table
// entry); bit 2: the station link comes up; bit 3: scan on channel 36.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_kit::Fresh();
  LinkSys& sys = fuzz_kit::Sys();
  fuzz_kit::Input in(data, size);
  const uint8_t flags = in.Byte();
  std::vector<_Wifi_Recv_Info> reply;
  while (in.Left() > 0 && reply.size() < 8) {
    unsigned char raw[kRecvInfoSize];
    in.Bytes(raw, sizeof raw);
    reply.push_back(DecodeRecvInfo(raw));
  }
  if (!reply.empty() && (flags & 3)) {
    WifiCfg entry{};
    std::memcpy(entry.mac, reply[0].bssid, 6);
    entry.kind = (flags & 2) ? 2 : 0;
    if (entry.kind == 2) {
      std::memcpy(entry.ssid, "HomeRouter", 10);
      std::memcpy(entry.passphrase, "routerpass", 10);
      entry.channel = 6;
    }
    sys.config.Update_Cfg(entry);
  }
  fake::chip().scanDefault = reply;
  fake::chip().staLink = (flags & 4) ? 0 : -2;

  _Wifi_Recv_Info best = sys.staControl.Scanning((flags & 8) ? 36 : 6);
  static const unsigned char kZero[6] = {};
  if (std::memcmp(best.bssid, kZero, 6) != 0) sys.staControl.Connect(best);
  return 0;
}
