// Byte codecs of the fixed records that cross a storage, process or device
// boundary. Every field is written and read byte by byte, little-endian, so
// the bytes are the same on 32-bit ARM, aarch64 and x86-64. The layouts are
// checked with static_assert in records.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvel.h"

// Paired-device table image: u32 address word, u32 count, 14 entries.
constexpr size_t kWifiCfgSize = 80;
constexpr size_t kCfgImageSize = CORVEL_CFG_IMAGE_SIZE;  // 1128
void EncodeCfgImage(uint32_t addr, uint32_t count, const WifiCfg slots[CORVEL_MAX_DEVICES],
                    unsigned char out[CORVEL_CFG_IMAGE_SIZE]);
// False when the image's count is above 14; then only *count is written.
bool DecodeCfgImage(const unsigned char in[CORVEL_CFG_IMAGE_SIZE], uint32_t* addr, uint32_t* count,
                    WifiCfg slots[CORVEL_MAX_DEVICES]);
void EncodeWifiCfg(const WifiCfg& cfg, unsigned char out[80]);
WifiCfg DecodeWifiCfg(const unsigned char in[80]);

// One scan entry as the driver delivers it.
constexpr size_t kRecvInfoSize = 308;
void EncodeRecvInfo(const _Wifi_Recv_Info& info, unsigned char out[308]);
_Wifi_Recv_Info DecodeRecvInfo(const unsigned char in[308]);

// Scan request sent with "send_msg".
constexpr size_t kScanRequestSize = 340;
void EncodeScanRequest(const ScanRequest& req, unsigned char out[340]);
ScanRequest DecodeScanRequest(const unsigned char in[340]);

// Signal report (bytes 4..175 of the "get_rssi" buffer).
constexpr size_t kWifiRssiInfoSize = 172;
void EncodeWifiRssiInfo(const WifiRssiInfo& info, unsigned char out[172]);
WifiRssiInfo DecodeWifiRssiInfo(const unsigned char in[172]);

// Node announcement on UDP port 10101: "velmo", own MAC, parent MAC, mode.
struct NodeAnnounce {
  char tag[5];
  unsigned char mac[6];
  unsigned char parent[6];
  uint8_t mode;
};
constexpr char kNodeAnnounceTag[] = "velmo";  // 5 characters, sent without terminator
constexpr size_t kNodeAnnounceSize = 18;
constexpr size_t kNodeAnnounceRecorderSize = 13;  // the recorder sends the first 13 bytes
void EncodeNodeAnnounce(const NodeAnnounce& msg, unsigned char out[18]);
// Fields beyond the end of a short datagram read as zero.
NodeAnnounce DecodeNodeAnnounce(const unsigned char* in, size_t len);

// Kind of a paired-device entry: an i32 in WifiCfg and the table image, a
// byte (the mode) in announcements and one-key records.
enum class DeviceKind : int32_t {
  Camera = 0,      // a camera
  RootCamera = 1,  // a camera that announced itself as a root
  Router = 2,      // the router the installer chose (UpdateStaConfig)
};
inline int32_t KindValue(DeviceKind kind) { return static_cast<int32_t>(kind); }

// Device kinds a peer may claim over the air (announcement mode, one-key
// record mode). A router entry is made only locally, by the router settings
// or a stored table image.
inline bool IsNetworkKind(int kind) {
  return kind == KindValue(DeviceKind::Camera) || kind == KindValue(DeviceKind::RootCamera);
}

// Repeater-offline message on UDP port 10102: the text, then zero bytes.
constexpr char kRepeaterOffline[] = "RepeaterOFFLINE";
constexpr size_t kRepeaterOfflineSize = 1500;

// "%02X:%02X:%02X:%02X:%02X:%02X"
std::string MacText(const unsigned char mac[6]);
// Parses six hexadecimal fields separated by ':' ("00:1A:..." or the
// space-padded " 0:1A:..." form); false when the text is not a MAC.
bool ParseMacText(const char* text, unsigned char out[6]);
