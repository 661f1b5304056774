// Exported reconfiguration functions: new access-point settings and joining
// an outside router. Both hold configLock for their whole run, so they never
// overlap each other or the repeater-offline listener.
//
// Refused before anything changes (CORVEL_E_INVALID_ARG, logged): a network
// name or passphrase holding a line break, which would split a line of
// hostapd.conf / wpa_supplicant.conf, and a router passphrase of more than
// 32 characters, which the 32-byte router entry of the table cannot hold.
#include <cstring>
#include <exception>
#include <mutex>

#include "core/global.h"
#include "core/link_sys.h"
#include "core/logger.h"
#include "platform/seam.h"

namespace {

constexpr size_t kFieldSize = 32;
constexpr char kSaveError[] = "[corvel]save_cb error\n";

// True when the text (at most cap bytes, terminated or not) holds a line break.
bool BreaksLine(const char* text, size_t cap) {
  const size_t len = strnlen(text, cap);
  return std::memchr(text, '\n', len) != nullptr || std::memchr(text, '\r', len) != nullptr;
}

int ApplyApConfig(LinkSys& sys, const ApConfig& config) {
  for (int i = 0; i < 5; ++i) {
    if (Velmo_Check_StaLinkStatus() == 0) {
      sys.staControl.DisConnect();
      corvel::sys::SleepMs(2000);
    }
    corvel::sys::SleepMs(1000);
  }
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();
  sys.eventCb(CORVEL_EVENT_AP_CHANGING);
  if (Velmo_Check_NetInterface("p2p0") == 0) KLOG(libkem::Error, "AP Interface not down.");

  WriteApSettings(config);
  // What hostapd will serve is what the file holds: read it back (fields
  // whose key is missing keep their previous value).
  ApConfig stored = CopyApConfig();
  ReadApSettings(&stored);
  StoreApConfig(stored);

  corvel::sys::SleepMs(500);
  Velmo_ApMode_Start();
  corvel::sys::SleepMs(1000);
  if (Velmo_Check_Ap() != 0) return CORVEL_FAIL;

  sys.eventCb(CORVEL_EVENT_AP_UP);
  BridgeDel("p2p0");
  BridgeDel("wlan0");
  return CORVEL_OK;
}

// Steps after the router was found; may throw the table's save error.
int ApplyStaConfig(LinkSys& sys, const StaConfig& config, const char* ssid, const char* passphrase) {
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();

  char bssidText[18] = {};
  int channel = 0, rssi = 0;
  if (Velmo_GetRouter_Info(ssid, bssidText, &channel, &rssi) != 0) {
    KLOG(libkem::Error, "stacfg ssid bssid not find.");
    return CORVEL_FAIL;
  }

  if (Velmo_Check_StaLinkStatus() == 0) sys.staControl.DisConnect();
  BridgeAdd("wlan0");
  Velmo_StaMode_Stop();
  corvel::sys::SleepMs(2000);
  sys.eventCb(CORVEL_EVENT_STA_CONNECTING);

  Velmo_StaMode_Connect(ssid, config.bssid, 0, passphrase);
  corvel::sys::SleepMs(1000);
  Velmo_StaMode_Start();
  KLOG(libkem::Info, "Ssid:%s,mac_str:%s,channel:%d,rssi:%d", ssid, bssidText, channel, rssi);

  WifiCfg router;
  std::memset(&router, 0, sizeof router);
  WifiApControl::getMac(bssidText, router.mac);
  std::memcpy(router.ssid, ssid, strnlen(ssid, kFieldSize));
  std::memcpy(router.passphrase, passphrase, strnlen(passphrase, kFieldSize));
  router.channel = channel;
  router.kind = 2;
  // The table keeps one router entry: drop the old ones (logs "mac num 0"
  // on an empty table), then add the new one.
  sys.config.CleanRouteMacAry(3);
  sys.config.Update_Cfg(router);

  sys.disconnectRounds = 0;
  if (Velmo_Check_StaLinkStatus() != 0) {
    corvel::sys::SleepMs(1000);
    if (Velmo_Check_StaLinkStatus() != 0) {
      corvel::sys::SleepMs(1000);
      return CORVEL_OK;
    }
  }
  sys.staControl.SetParent(router.mac, router.ssid);
  const unsigned char* m = router.mac;
  KLOG(libkem::Info, "mac:%02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
  corvel::sys::SleepMs(1000);
  sys.eventCb(CORVEL_EVENT_STA_CONNECTED);
  sys.setIpCb("br0");
  return CORVEL_OK;
}

}  // namespace

extern "C" {

CORVEL_API int UpdateApConfig(ApConfig* config) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  try {
    std::lock_guard<std::mutex> guard(sys->configLock);
    if (!config) return CORVEL_FAIL;
    if (BreaksLine(config->ssid, kFieldSize) || BreaksLine(config->passphrase, kFieldSize)) {
      KLOG(libkem::Error, "apcfg refused: line break in network name or passphrase");
      return CORVEL_E_INVALID_ARG;
    }
    return ApplyApConfig(*sys, *config);
  } catch (const std::exception& e) {
    KLOG(libkem::Error, "UpdateApConfig failed: %s", e.what());
  } catch (...) {
    KLOG(libkem::Error, "UpdateApConfig failed: unknown error");
  }
  return CORVEL_E_INTERNAL;
}

CORVEL_API int UpdateStaConfig(StaConfig* config) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  try {
    std::lock_guard<std::mutex> guard(sys->configLock);
    if (!config) return CORVEL_FAIL;
    if (config->ssid[0] == '\0' && config->bssid[0] == 0) {
      KLOG(libkem::Error, "stacfg ssid bssid is NULL.");
      return CORVEL_FAIL;
    }
    char ssid[kFieldSize + 1] = {};
    std::memcpy(ssid, config->ssid, strnlen(config->ssid, kFieldSize));
    const size_t passLen = strnlen(config->passphrase, sizeof config->passphrase);
    if (BreaksLine(ssid, sizeof ssid) || BreaksLine(config->passphrase, sizeof config->passphrase) ||
        passLen > kFieldSize) {
      KLOG(libkem::Error,
           "stacfg refused: line break in network name or passphrase, or passphrase over %d "
           "characters",
           static_cast<int>(kFieldSize));
      return CORVEL_E_INVALID_ARG;
    }
    char passphrase[kFieldSize + 1] = {};
    std::memcpy(passphrase, config->passphrase, passLen);
    return ApplyStaConfig(*sys, *config, ssid, passphrase);
  } catch (const std::exception& e) {
    // A failed save of the table: the in-memory change is kept.
    if (std::strcmp(e.what(), kSaveError) == 0) {
      KLOG(libkem::Error, "%s", e.what());
      return CORVEL_E_SAVE;
    }
    KLOG(libkem::Error, "UpdateStaConfig failed: %s", e.what());
  } catch (...) {
    KLOG(libkem::Error, "UpdateStaConfig failed: unknown error");
  }
  return CORVEL_E_INTERNAL;
}

}  // extern "C"
