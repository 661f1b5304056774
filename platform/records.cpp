// Byte codecs of the records exchanged with the driver. The driver's bytes
// are little-endian; the C records are filled field by field so that the
// same bytes mean the same values on every target.
#include <stddef.h>

#include "platform/internal.h"

static_assert(sizeof(_Wifi_Recv_Info) == 308, "scan entry is 308 bytes");
static_assert(offsetof(_Wifi_Recv_Info, channel) == 32, "scan entry layout");
static_assert(offsetof(_Wifi_Recv_Info, rssi) == 36, "scan entry layout");
static_assert(offsetof(_Wifi_Recv_Info, qual) == 40, "scan entry layout");
static_assert(offsetof(_Wifi_Recv_Info, noise) == 44, "scan entry layout");
static_assert(offsetof(_Wifi_Recv_Info, bssid) == 45, "scan entry layout");
static_assert(offsetof(_Wifi_Recv_Info, userData) == 51, "scan entry layout");
static_assert(sizeof(ScanRequest) == 340, "scan request is 340 bytes");
static_assert(offsetof(ScanRequest, channel) == 34, "scan request layout");
static_assert(offsetof(ScanRequest, macs) == 36, "scan request layout");
static_assert(offsetof(ScanRequest, reserved2) == 120, "scan request layout");
static_assert(sizeof(WifiRssiInfo) == 172, "signal report is 172 bytes");
static_assert(sizeof(WifiRssiStation) == 12, "signal report entry is 12 bytes");
static_assert(offsetof(WifiRssiInfo, sta) == 4, "signal report layout");

namespace corvel {
namespace platform {

void EncodeScanRequest(const ScanRequest& req, unsigned char out[kScanRequestSize]) {
  memset(out, 0, kScanRequestSize);
  out[0] = req.mode;
  memcpy(out + 1, req.reserved1, sizeof req.reserved1);
  PutLE16(out + 34, req.channel);
  memcpy(out + 36, req.macs, sizeof req.macs);
  memcpy(out + 120, req.reserved2, sizeof req.reserved2);
}

void DecodeRecvInfo(const unsigned char in[kRecvInfoSize], _Wifi_Recv_Info* out) {
  memcpy(out->ssid, in, 32);
  out->channel = in[32];
  memcpy(out->reserved, in + 33, 3);
  out->rssi = int32_t(GetLE32(in + 36));
  out->qual = int32_t(GetLE32(in + 40));
  out->noise = in[44];
  memcpy(out->bssid, in + 45, 6);
  memcpy(out->userData, in + 51, sizeof out->userData);
}

}  // namespace platform
}  // namespace corvel
