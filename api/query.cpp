// Exported queries: link status, level, signal, addresses, bridge
// membership, best channel and the parent link.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "core/errors.h"
#include "core/global.h"
#include "core/names.h"
#include "core/logger.h"
#include "node/link_sys.h"
#include "platform/seam.h"

namespace {

// Interface names the kernel can take: 1 to 15 characters.
bool NameFits(const char* ifname) {
  // The cap keeps strnlen inside the caller's buffer even without a terminator; a 15-character
  // name gives 15 and passes, while a 16-character one stops at IFNAMSIZ (16) and is refused, like
  // an empty name.
  const size_t len = strnlen(ifname, IFNAMSIZ);
  return len > 0 && len < IFNAMSIZ;
}

}  // namespace

extern "C" {

// Reads the shared status directly, with no LinkSys::Instance check, so it answers even before
// initialisation.
CORVEL_API int GetLinkStatus(void) {
  return static_cast<int>(Global::GetInstance().linkStatus.load());
}

CORVEL_API int GetWifiLevel(void) {
  LinkSys* sys = LinkSys::Instance();
  return sys ? sys->apControl.level.load() : CORVEL_E_NOT_INITIALISED;
}

// The platform fills a zeroed local, so any field it leaves unset reaches the caller as zero, and
// the caller's struct is written only after the call.
CORVEL_API int GetWifiRssi(WifiRssiInfo* info) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  if (!info) return CORVEL_E_INVALID_ARG;
  WifiRssiInfo report;
  std::memset(&report, 0, sizeof report);
  Velmo_Get_WifiRssi(&report);
  *info = report;
  return CORVEL_OK;
}

CORVEL_API int CorvelGetIPaddr(const char* ifname, char* buf) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  if (!ifname || !buf) return CORVEL_E_INVALID_ARG;
  // A name the kernel could not take gives CORVEL_FAIL, not CORVEL_E_INVALID_ARG.
  if (!NameFits(ifname)) return CORVEL_FAIL;
  return Velmo_Get_IPaddr(ifname, buf) == 0 ? CORVEL_OK : CORVEL_FAIL;
}

CORVEL_API int CorvelGetMACaddr(unsigned char* mac, const char* ifname) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  if (!mac || !ifname) return CORVEL_E_INVALID_ARG;
  if (!NameFits(ifname)) return CORVEL_FAIL;
  // 18 bytes hold the 17-character colon text of a MAC plus its terminator; getMac turns it into
  // the six bytes written to mac.
  char text[18] = {};
  if (Velmo_Get_MacAddr(text, ifname, sizeof text) < 0) return CORVEL_FAIL;
  WifiApControl::getMac(text, mac);
  return CORVEL_OK;
}

CORVEL_API int CorvelSetNetStaticIp(const char* ip, const char* ifname) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  if (!ip || !ifname) return CORVEL_E_INVALID_ARG;
  // Only a dotted IPv4 address: the platform would turn other text into
  // 255.255.255.255.
  in_addr parsed{};
  // inet_pton gives 1 only for a full dotted quad: "192.168.1" gives 0, so the call returns
  // CORVEL_FAIL before reaching the platform.
  if (!NameFits(ifname) || inet_pton(AF_INET, ip, &parsed) != 1) return CORVEL_FAIL;
  return Velmo_Set_NetStaticIp(ip, ifname) == 0 ? CORVEL_OK : CORVEL_FAIL;
}

CORVEL_API int WifiCheckBridgeInterface(const char* ifname) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  if (!ifname) return CORVEL_E_INVALID_ARG;
  return InBridge(ifname) ? CORVEL_OK : CORVEL_FAIL;
}

CORVEL_API int WifiGetBestChannel(int band) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  // The query stops a running access point before measuring and leaves it stopped; band 3 returns
  // a fixed channel without a scan, other bands 0.
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();
  switch (band) {
    case 0:
    case 1:
    case 2:
      return Velmo_Get_BestChannel(band, 0);
    case 3:
      return kRepeater5gChannel;
    default:
      return 0;
  }
}

CORVEL_API StaLinkInfo* WifiGetStaLinkInfo(StaLinkInfo* info) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys || !info) return nullptr;
  // An exception inside turns into nullptr, the same value as a missing instance or info.
  return corvel::Guarded("WifiGetStaLinkInfo failed", nullptr, [&]() -> StaLinkInfo* {
    StaLinkInfo record;
    std::memset(&record, 0, sizeof record);
    // Zeroed first, so a lookup that fills nothing leaves kind 0 and an empty passphrase.
    WifiCfg entry;
    std::memset(&entry, 0, sizeof entry);
    const WifiStaControl::Parent parent = sys->staControl.parent();
    const unsigned char* p = parent.bssid;
    sys->config.FindLastByMac(p, &entry);
    KLOG(libkem::Info, "mac1:%02X:%02X:%02X:%02X:%02X:%02X\n", p[0], p[1], p[2], p[3], p[4], p[5]);
    std::memcpy(record.parentSsid, parent.ssid, sizeof record.parentSsid);
    std::memcpy(record.parentBssid, parent.bssid, sizeof record.parentBssid);
    const unsigned char* m = entry.mac;
    KLOG(libkem::Info, "mac2:%02X:%02X:%02X:%02X:%02X:%02X mode:%d\n", m[0], m[1], m[2], m[3], m[4],
         m[5], entry.kind);
    record.kind = entry.kind;
    // The stored passphrase leaves the table only for a router entry; for any other kind the field
    // stays zero.
    if (entry.kind == KindValue(DeviceKind::Router))
      std::memcpy(record.routerPassphrase, entry.passphrase, 32);
    *info = record;
    return info;
  });
}

CORVEL_API int CorvelGetIgnoredNodes(CorvelIgnoredNodes* report) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  if (!report) return CORVEL_E_INVALID_ARG;
  return sys->staControl.ignored.Report(report, corvel::sys::NowMs());
}

}  // extern "C"
