// Parsers of outside bytes: the persisted table image (through Cfg, then a
// few table operations), a broadcast datagram, a scan entry, and beacon user
// data decoded the way the scan and one-key pairing read it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg.h"
#include "core/records.h"
#include "corvel/kit_settings.h"
#include "pairing/base64.h"
#include "pairing/pri_data.h"

namespace {
const unsigned char kKey[16] = CORVEL_KIT_PAIR_KEY_INIT;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Table image: the fuzz input is what the load callback returns.
  unsigned char image[CORVEL_CFG_IMAGE_SIZE] = {};
  std::memcpy(image, data, size < sizeof image ? size : sizeof image);
  Cfg cfg([](char*, unsigned len) { return static_cast<int>(len); },
          [&](char* buf, unsigned len) {
            std::memcpy(buf, image, len);
            return static_cast<int>(size >= len ? len : size);
          });
  if (cfg.Count() > CORVEL_MAX_DEVICES) std::abort();
  WifiCfg entry{};
  std::memcpy(entry.mac, image + 8 + 64, 6);
  entry.mac[0] |= 1;
  cfg.Update_Cfg(entry);
  cfg.DelMac2MacArray(image + 8 + 80 + 64);
  cfg.CleanRouteMacAry(1 + (size % 3));
  if (cfg.Count() > CORVEL_MAX_DEVICES) std::abort();

  // Datagram and scan entry.
  const NodeAnnounce msg = DecodeNodeAnnounce(data, size);
  (void)MacText(msg.mac);
  unsigned char entryBytes[kRecvInfoSize] = {};
  std::memcpy(entryBytes, data, size < sizeof entryBytes ? size : sizeof entryBytes);
  _Wifi_Recv_Info info = DecodeRecvInfo(entryBytes);
  info.userData[sizeof info.userData - 1] = '\0';

  // Beacon user data as the receivers read it: decode into a cleared
  // 256-byte buffer, then parse both record kinds.
  const std::string text(reinterpret_cast<const char*>(data), size > 256 ? 256 : size);
  int count = 0;
  const std::string bytes = base64::Decode(text.data(), static_cast<int>(text.size()), count);
  unsigned char rec[256] = {};
  std::memcpy(rec, bytes.data(), bytes.size() < sizeof rec ? bytes.size() : sizeof rec);
  (void)ParsePriData(rec);
  char pass[32], ssid[32];
  (void)DecryptPriData(rec, kKey, pass, ssid);
  unsigned char mac[6];
  uint8_t mode = 0;
  (void)ParseOneKeyRecord(rec, kKey, mac, &mode);
  (void)ParseMacText(text.c_str(), mac);
  return 0;
}
