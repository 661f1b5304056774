// Byte layouts the emulated driver exchanges with its callers through the
// private commands. Written and read byte by byte, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvel_emu {

// One scan entry (_Wifi_Recv_Info).
namespace recv_info {
constexpr size_t kSize = 308;
constexpr size_t kSsid = 0, kSsidLen = 32;
constexpr size_t kChannel = 32;
constexpr size_t kRssi = 36;
constexpr size_t kQual = 40;
constexpr size_t kNoise = 44;
constexpr size_t kBssid = 45;
constexpr size_t kUserData = 51, kUserDataLen = 257;
static_assert(kUserData + kUserDataLen == kSize, "scan entry layout");
static_assert(kBssid + 6 == kUserData, "scan entry layout");
constexpr size_t kMaxEntries = 14;
}  // namespace recv_info

// Scan request sent with send_msg (ScanRequest).
namespace scan_request {
constexpr size_t kSize = 340;
constexpr size_t kMode = 0;
constexpr size_t kChannel = 34;  // u16
constexpr size_t kMacs = 36;     // 14 x 6 bytes
constexpr size_t kMacCount = 14;
constexpr size_t kReserved = 120;
static_assert(kMacs + kMacCount * 6 == kReserved, "scan request layout");
static_assert(kReserved + 220 == kSize, "scan request layout");
}  // namespace scan_request

// Best-channel buffer of best_ch_scan.
namespace best_channel {
constexpr size_t kSize = 224;
constexpr size_t kValid = 0;
constexpr size_t kLastChannel = 1;
constexpr size_t kResult = 220;
}  // namespace best_channel

// Signal report of "common get_rssi".
namespace rssi_report {
constexpr size_t kSize = 264;
constexpr size_t kApSignal = 4;  // i32
constexpr size_t kStations = 8;  // 14 x {i32 signal, 6-byte MAC, 2 pad}
constexpr size_t kStationSize = 12;
constexpr size_t kStationCount = 14;
constexpr size_t kEnd = kStations + kStationSize * kStationCount;
static_assert(kEnd == 176, "signal report layout");
static_assert(kEnd <= kSize, "signal report layout");
}  // namespace rssi_report

inline void putLe32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

inline uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace corvel_emu
