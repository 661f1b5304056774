// Both broadcast handlers on one node: a run of announcement and
// repeater-offline datagrams as the listeners receive them. Properties: the
// device map stays bounded, and no datagram puts anything but a camera
// (kind 0 or 1) into the paired-device table.
#include <cstdlib>
#include <cstring>

#include "core/records.h"
#include "fuzz/fake_kit.h"
#include "tests/unit/fake_chip.h"

// Input: records of [selector][length][length bytes]. Selector bit 0:
// repeater-offline (else announcement); bit 1: the node's access point is a
// 5 GHz repeater on channel 38; bit 2: network pairing closed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_kit::Fresh();
  LinkSys& sys = fuzz_kit::Sys();
  const unsigned char own[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  fuzz_kit::Input in(data, size);
  while (in.Left() > 0) {
    const uint8_t selector = in.Byte();
    const size_t len = in.Byte();
    unsigned char buf[LinkSys::kDatagramSize] = {};
    const size_t got = in.Bytes(buf, len);
    sys.netPairing = (selector & 4) ? 0 : 1;
    if (selector & 1) {
      fake::chip().hostapd.channel = (selector & 2) ? 38 : 36;
      sys.HandleRepeaterOffline(buf, got, "10.0.0.9");
    } else if (sys.netPairing) {
      sys.HandleAnnouncement(buf, got, own, "10.0.0.2");
    }
    fake::chip().calls.clear();
  }
  if (sys.DeviceMapSnapshot().size() > LinkSys::kMaxDeviceMap) std::abort();
  for (const WifiCfg& e : sys.config.Entries())
    if (!IsNetworkKind(e.kind)) std::abort();
  return 0;
}
