/*
 * Pins the byte layout of the public and internal records with compile-time checks, and converts
 * those records to and from byte buffers. Multi-byte integers are always written and read
 * little-endian, byte by byte, whatever the host order. Each encoder writes at the asserted
 * offsets, and each decoder starts from a value-initialized record, so reserved bytes it does not
 * copy come out zero. The configuration image is an 8-byte header (address, count) followed by
 * CORVEL_MAX_DEVICES slots of 80 bytes. MAC helpers convert six bytes to and from colon-separated
 * hex text.
 */
#include "core/records.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// ---- layouts of the public records ---------------------------------------
static_assert(sizeof(ApConfig) == 72, "ApConfig");
// If a field moves or grows, the build fails here rather than the encoders writing to the wrong
// offsets.
static_assert(offsetof(ApConfig, channel) == 32 && offsetof(ApConfig, passphrase) == 36 &&
                  offsetof(ApConfig, htCapab) == 68 && offsetof(ApConfig, openNetwork) == 69 &&
                  offsetof(ApConfig, reserved) == 70,
              "ApConfig offsets");

static_assert(sizeof(WifiCfg) == 80, "WifiCfg");
static_assert(offsetof(WifiCfg, passphrase) == 32 && offsetof(WifiCfg, mac) == 64 &&
                  offsetof(WifiCfg, reserved) == 70 && offsetof(WifiCfg, channel) == 72 &&
                  offsetof(WifiCfg, kind) == 76,
              "WifiCfg offsets");
// The image is the 8-byte address and count header plus one 80-byte slot per device.
static_assert(8 + CORVEL_MAX_DEVICES * sizeof(WifiCfg) == CORVEL_CFG_IMAGE_SIZE, "CfgImage");

// Each station entry is 12 bytes: rssi at 0, mac at 4, two reserved bytes at 10.
static_assert(sizeof(WifiRssiStation) == 12 && offsetof(WifiRssiStation, mac) == 4 &&
                  offsetof(WifiRssiStation, reserved) == 10,
              "WifiRssiStation");
// 4 bytes of AP rssi plus 14 station entries of 12 bytes gives 172.
static_assert(sizeof(WifiRssiInfo) == 172 && offsetof(WifiRssiInfo, sta) == 4, "WifiRssiInfo");

static_assert(sizeof(StaLinkInfo) == 76, "StaLinkInfo");
static_assert(offsetof(StaLinkInfo, parentBssid) == 32 &&
                  offsetof(StaLinkInfo, routerPassphrase) == 38 &&
                  offsetof(StaLinkInfo, reserved) == 70 && offsetof(StaLinkInfo, kind) == 72,
              "StaLinkInfo offsets");

static_assert(sizeof(StaConfig) == 108 && offsetof(StaConfig, bssid) == 32 &&
                  offsetof(StaConfig, reserved) == 38 && offsetof(StaConfig, passphrase) == 44,
              "StaConfig");

static_assert(sizeof(_Wifi_Recv_Info) == 308, "_Wifi_Recv_Info");
static_assert(offsetof(_Wifi_Recv_Info, channel) == 32 &&
                  offsetof(_Wifi_Recv_Info, reserved) == 33 &&
                  offsetof(_Wifi_Recv_Info, rssi) == 36 && offsetof(_Wifi_Recv_Info, qual) == 40 &&
                  offsetof(_Wifi_Recv_Info, noise) == 44 &&
                  offsetof(_Wifi_Recv_Info, bssid) == 45 &&
                  offsetof(_Wifi_Recv_Info, userData) == 51,
              "_Wifi_Recv_Info offsets");

static_assert(sizeof(ScanRequest) == 340, "ScanRequest");
static_assert(offsetof(ScanRequest, reserved1) == 1 && offsetof(ScanRequest, channel) == 34 &&
                  offsetof(ScanRequest, macs) == 36 && offsetof(ScanRequest, reserved2) == 120,
              "ScanRequest offsets");

// StaTarget and CorvelInitParam hold pointers: their layout follows the
// pointer size (the 32-bit figures are the ones the interface documents).
static_assert(offsetof(StaTarget, psk) == (sizeof(void*) == 4 ? 308 : 312), "StaTarget psk");
// The secured field directly follows the psk pointer at either pointer size.
static_assert(offsetof(StaTarget, secured) == offsetof(StaTarget, psk) + sizeof(void*),
              "StaTarget secured");
// Only one of these two size checks applies to a given build.
static_assert(sizeof(void*) != 4 || sizeof(StaTarget) == 316, "StaTarget 32-bit size");
static_assert(sizeof(void*) != 8 || sizeof(StaTarget) == 328, "StaTarget 64-bit size");

namespace {
// Rounds n up to a multiple of a: RoundUp(13, 8) is 16.
constexpr size_t RoundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }
constexpr size_t kParamDoubles = offsetof(CorvelInitParam, qualityLogGain);
constexpr size_t kParamName = offsetof(CorvelInitParam, apIfName);
}  // namespace
// The doubles start after seven pointer-sized fields rounded up to double alignment; with 8-byte
// pointers that is 56.
static_assert(kParamDoubles == RoundUp(7 * sizeof(void*), alignof(double)), "init record doubles");
// Later offsets are measured from apIfName, so they stay the same whichever pointer size places
// it.
static_assert(offsetof(CorvelInitParam, levelPenalty) == kParamDoubles + 32 &&
                  kParamName == kParamDoubles + 40,
              "init record doubles");
static_assert(offsetof(CorvelInitParam, fwDebug) == kParamName + 10 &&
                  offsetof(CorvelInitParam, txPowerCtrl) == kParamName + 11 &&
                  offsetof(CorvelInitParam, reserved1) == kParamName + 12 &&
                  offsetof(CorvelInitParam, rootMode) == kParamName + 13 &&
                  offsetof(CorvelInitParam, isConnectRepeater) == kParamName + 14 &&
                  offsetof(CorvelInitParam, noBroadcast) == kParamName + 15 &&
                  offsetof(CorvelInitParam, ethBridge) == kParamName + 16 &&
                  offsetof(CorvelInitParam, reselectLimit) == kParamName + 20 &&
                  offsetof(CorvelInitParam, disconnectLimit) == kParamName + 24 &&
                  offsetof(CorvelInitParam, maxLevel) == kParamName + 28 &&
                  offsetof(CorvelInitParam, reserved2) == kParamName + 32 &&
                  offsetof(CorvelInitParam, logLevel) == kParamName + 36 &&
                  offsetof(CorvelInitParam, logFilePath) == kParamName + 40 &&
                  offsetof(CorvelInitParam, payloadEncrypted) == kParamName + 65 &&
                  offsetof(CorvelInitParam, pairKey) == kParamName + 66 &&
                  offsetof(CorvelInitParam, koPath) == kParamName + 82 &&
                  offsetof(CorvelInitParam, confPath) == kParamName + 146 &&
                  offsetof(CorvelInitParam, apConfig) == kParamName + 212 &&
                  offsetof(CorvelInitParam, announcePeriod) == kParamName + 284 &&
                  offsetof(CorvelInitParam, ethDetect) == kParamName + 288 &&
                  offsetof(CorvelInitParam, repeater5g) == kParamName + 289 &&
                  offsetof(CorvelInitParam, noRepeat) == kParamName + 290,
              "init record offsets");
// The size is the end of the last byte field at offset 290, rounded up to the record's alignment.
static_assert(sizeof(CorvelInitParam) == RoundUp(kParamName + 291, alignof(CorvelInitParam)),
              "init record size");

// ---- internal records ------------------------------------------------------
static_assert(sizeof(NodeAnnounce) == kNodeAnnounceSize && offsetof(NodeAnnounce, mac) == 5 &&
                  offsetof(NodeAnnounce, parent) == 11 && offsetof(NodeAnnounce, mode) == 17,
              "NodeAnnounce");
// sizeof counts the terminating zero, so a size of 6 means 5 characters.
static_assert(sizeof(kNodeAnnounceTag) == 6, "announce tag is 5 characters");
static_assert(sizeof(kRepeaterOffline) == 16, "repeater-offline text is 15 characters");

namespace {

// Low byte first: 0x1234 becomes 34 12.
void PutU16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void PutU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// Stores the two's-complement bits, so -1 becomes FF FF FF FF.
void PutI32(unsigned char* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }

uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Maps the 32-bit pattern back to a signed value: FF FF FF FF gives -1.
int32_t GetI32(const unsigned char* p) { return static_cast<int32_t>(GetU32(p)); }

}  // namespace

// ---- WifiCfg / CfgImage ------------------------------------------------------

void EncodeWifiCfg(const WifiCfg& cfg, unsigned char out[80]) {
  // Bytes 70 and 71 are always written as zero, whatever cfg.reserved holds.
  std::memcpy(out, cfg.ssid, 32);
  std::memcpy(out + 32, cfg.passphrase, 32);
  std::memcpy(out + 64, cfg.mac, 6);
  out[70] = 0;
  out[71] = 0;
  PutI32(out + 72, cfg.channel);
  PutI32(out + 76, cfg.kind);
}

// reserved is not copied and stays zero.
WifiCfg DecodeWifiCfg(const unsigned char in[80]) {
  WifiCfg cfg{};
  std::memcpy(cfg.ssid, in, 32);
  std::memcpy(cfg.passphrase, in + 32, 32);
  std::memcpy(cfg.mac, in + 64, 6);
  cfg.channel = GetI32(in + 72);
  cfg.kind = GetI32(in + 76);
  return cfg;
}

void EncodeCfgImage(uint32_t addr, uint32_t count, const WifiCfg slots[CORVEL_MAX_DEVICES],
                    unsigned char out[CORVEL_CFG_IMAGE_SIZE]) {
  PutU32(out, addr);
  // All slots are encoded, including the ones past count.
  PutU32(out + 4, count);
  for (size_t i = 0; i < CORVEL_MAX_DEVICES; ++i)
    EncodeWifiCfg(slots[i], out + 8 + i * kWifiCfgSize);
}

bool DecodeCfgImage(const unsigned char in[CORVEL_CFG_IMAGE_SIZE], uint32_t* addr, uint32_t* count,
                    WifiCfg slots[CORVEL_MAX_DEVICES]) {
  *count = GetU32(in + 4);
  // A count above the slot number fails after *count is stored, but before addr or any slot is
  // written.
  if (*count > CORVEL_MAX_DEVICES) return false;
  *addr = GetU32(in);
  for (size_t i = 0; i < CORVEL_MAX_DEVICES; ++i)
    slots[i] = DecodeWifiCfg(in + 8 + i * kWifiCfgSize);
  return true;
}

// ---- scan entry / scan request / signal report ------------------------------

void EncodeRecvInfo(const _Wifi_Recv_Info& info, unsigned char out[308]) {
  std::memcpy(out, info.ssid, 32);
  out[32] = info.channel;
  // Unlike WifiCfg, the reserved bytes are copied as they are.
  std::memcpy(out + 33, info.reserved, 3);
  PutI32(out + 36, info.rssi);
  PutI32(out + 40, info.qual);
  out[44] = info.noise;
  std::memcpy(out + 45, info.bssid, 6);
  std::memcpy(out + 51, info.userData, sizeof info.userData);
}

_Wifi_Recv_Info DecodeRecvInfo(const unsigned char in[308]) {
  _Wifi_Recv_Info info{};
  std::memcpy(info.ssid, in, 32);
  info.channel = in[32];
  std::memcpy(info.reserved, in + 33, 3);
  info.rssi = GetI32(in + 36);
  info.qual = GetI32(in + 40);
  info.noise = in[44];
  std::memcpy(info.bssid, in + 45, 6);
  std::memcpy(info.userData, in + 51, sizeof info.userData);
  return info;
}

void EncodeScanRequest(const ScanRequest& req, unsigned char out[340]) {
  out[0] = req.mode;
  std::memcpy(out + 1, req.reserved1, sizeof req.reserved1);
  // A 16-bit channel at offset 34: channel 38 becomes 26 00.
  PutU16(out + 34, req.channel);
  std::memcpy(out + 36, req.macs, sizeof req.macs);
  std::memcpy(out + 120, req.reserved2, sizeof req.reserved2);
}

ScanRequest DecodeScanRequest(const unsigned char in[340]) {
  ScanRequest req{};
  req.mode = in[0];
  std::memcpy(req.reserved1, in + 1, sizeof req.reserved1);
  req.channel = GetU16(in + 34);
  std::memcpy(req.macs, in + 36, sizeof req.macs);
  std::memcpy(req.reserved2, in + 120, sizeof req.reserved2);
  return req;
}

void EncodeWifiRssiInfo(const WifiRssiInfo& info, unsigned char out[172]) {
  PutI32(out, info.apRssi);
  // Fourteen 12-byte entries from offset 4, with each entry's two trailing bytes zeroed.
  for (size_t i = 0; i < 14; ++i) {
    unsigned char* p = out + 4 + i * 12;
    PutI32(p, info.sta[i].rssi);
    std::memcpy(p + 4, info.sta[i].mac, 6);
    p[10] = 0;
    p[11] = 0;
  }
}

WifiRssiInfo DecodeWifiRssiInfo(const unsigned char in[172]) {
  WifiRssiInfo info{};
  info.apRssi = GetI32(in);
  for (size_t i = 0; i < 14; ++i) {
    const unsigned char* p = in + 4 + i * 12;
    info.sta[i].rssi = GetI32(p);
    std::memcpy(info.sta[i].mac, p + 4, 6);
  }
  return info;
}

// ---- node announcement --------------------------------------------------------

void EncodeNodeAnnounce(const NodeAnnounce& msg, unsigned char out[18]) {
  // The tag takes its 5 bytes without a terminator.
  std::memcpy(out, msg.tag, 5);
  std::memcpy(out + 5, msg.mac, 6);
  std::memcpy(out + 11, msg.parent, 6);
  out[17] = msg.mode;
}

NodeAnnounce DecodeNodeAnnounce(const unsigned char* in, size_t len) {
  unsigned char buf[kNodeAnnounceSize] = {};
  // Short input is zero-filled and long input is cut to 18 bytes: with len 11, parent and mode
  // come out zero, and null input gives an all-zero record.
  if (in != nullptr) std::memcpy(buf, in, len < sizeof buf ? len : sizeof buf);
  NodeAnnounce msg{};
  std::memcpy(msg.tag, buf, 5);
  std::memcpy(msg.mac, buf + 5, 6);
  std::memcpy(msg.parent, buf + 11, 6);
  msg.mode = buf[17];
  return msg;
}

// ---- MAC text -------------------------------------------------------------------

std::string MacText(const unsigned char mac[6]) {
  // 17 characters plus the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

// Accepts a space before a single digit, as in " 5:0a:…". out is written only when all six fields
// parse, and nothing after the sixth field is examined.
bool ParseMacText(const char* text, unsigned char out[6]) {
  if (text == nullptr) return false;
  unsigned char mac[6];
  const char* p = text;
  for (int field = 0; field < 6; ++field) {
    // A field is two characters: two hex digits, or a space and a digit.
    const char c0 = p[0];
    // The second character is read only when the first is not the terminator, so the scan stops at
    // the string's end.
    const char c1 = c0 != '\0' ? p[1] : '\0';
    if (!std::isxdigit(static_cast<unsigned char>(c1))) return false;
    if (c0 != ' ' && !std::isxdigit(static_cast<unsigned char>(c0))) return false;
    auto nibble = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c))
                 ? c - '0'
                 : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    };
    // " 5" gives 0x05 and "aB" gives 0xAB.
    mac[field] = static_cast<unsigned char>(((c0 == ' ' ? 0 : nibble(c0)) << 4) | nibble(c1));
    p += 2;
    if (field < 5) {
      if (*p != ':') return false;
      ++p;
    }
  }
  std::memcpy(out, mac, sizeof mac);
  return true;
}
