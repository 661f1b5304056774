// Exported queries: link status, level, signal, addresses, bridge
// membership, best channel and the parent link.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/global.h"
#include "node/link_sys.h"
#include "core/logger.h"
#include "platform/seam.h"

namespace {

// An IPv4 socket closed when it goes out of scope.
class Socket {
 public:
  explicit Socket(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Interface request for a name of at most 15 characters; false otherwise.
bool Request(const char* ifname, ifreq* req) {
  std::memset(req, 0, sizeof *req);
  const size_t len = strnlen(ifname, IFNAMSIZ);
  if (len == 0 || len >= IFNAMSIZ) return false;
  std::memcpy(req->ifr_name, ifname, len);
  return true;
}

}  // namespace

extern "C" {

CORVEL_API int GetLinkStatus(void) {
  return static_cast<int>(Global::GetInstance().linkStatus.load());
}

CORVEL_API int GetWifiLevel(void) {
  LinkSys* sys = LinkSys::Instance();
  return sys ? sys->apControl.level.load() : CORVEL_E_NOT_INITIALISED;
}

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
  ifreq req;
  if (!Request(ifname, &req)) return CORVEL_FAIL;
  Socket s(SOCK_DGRAM);
  req.ifr_addr.sa_family = AF_INET;
  if (s.fd() < 0 || ioctl(s.fd(), SIOCGIFADDR, &req) != 0) {
    std::perror("ioctl error");
    return CORVEL_FAIL;
  }
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr);
  if (!inet_ntop(AF_INET, &in->sin_addr, buf, INET_ADDRSTRLEN)) return CORVEL_FAIL;
  return CORVEL_OK;
}

CORVEL_API int CorvelGetMACaddr(unsigned char* mac, const char* ifname) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  if (!mac || !ifname) return CORVEL_E_INVALID_ARG;
  ifreq req;
  if (!Request(ifname, &req)) return CORVEL_FAIL;
  Socket s(SOCK_STREAM);
  if (s.fd() < 0) {
    std::perror("socket");
    return CORVEL_FAIL;
  }
  if (ioctl(s.fd(), SIOCGIFHWADDR, &req) != 0) {
    std::perror("ioctl");
    return CORVEL_FAIL;
  }
  const unsigned char* hw = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
  char text[18];
  std::snprintf(text, sizeof text, "%2X:%2X:%2X:%2X:%2X:%2X", hw[0], hw[1], hw[2], hw[3], hw[4],
                hw[5]);
  WifiApControl::getMac(text, mac);
  return CORVEL_OK;
}

CORVEL_API int CorvelSetNetStaticIp(const char* ip, const char* ifname) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  if (!ip || !ifname) return CORVEL_E_INVALID_ARG;
  ifreq req;
  if (!Request(ifname, &req)) return CORVEL_FAIL;
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
  in->sin_family = AF_INET;
  if (inet_pton(AF_INET, ip, &in->sin_addr) != 1) return CORVEL_FAIL;
  Socket s(SOCK_STREAM);
  if (s.fd() < 0) return CORVEL_FAIL;
  return ioctl(s.fd(), SIOCSIFADDR, &req) == 0 ? CORVEL_OK : CORVEL_FAIL;
}

CORVEL_API int WifiCheckBridgeInterface(const char* ifname) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  if (!ifname) return CORVEL_E_INVALID_ARG;
  return InBridge(ifname) ? CORVEL_OK : CORVEL_FAIL;
}

CORVEL_API int WifiGetBestChannel(int band) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();
  switch (band) {
    case 0:
    case 1:
    case 2:
      return Velmo_Get_BestChannel(band, 0);
    case 3:
      return 38;
    default:
      return 0;
  }
}

CORVEL_API StaLinkInfo* WifiGetStaLinkInfo(StaLinkInfo* info) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys || !info) return nullptr;
  StaLinkInfo record;
  std::memset(&record, 0, sizeof record);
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
  if (entry.kind == 2) std::memcpy(record.routerPassphrase, entry.passphrase, 32);
  *info = record;
  return info;
}

CORVEL_API int CorvelGetIgnoredNodes(CorvelIgnoredNodes* report) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  if (!report) return CORVEL_E_INVALID_ARG;
  return sys->staControl.ignored.Report(report, corvel::sys::NowMs());
}

}  // extern "C"
