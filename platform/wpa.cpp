// The station through wpa_supplicant: start, stop, the network in
// wpa_supplicant.conf, the connection state and the scan-based queries.
//
// The connection state is polled every second by the camera loop, so it is
// asked on wpa_supplicant's control socket directly (the request wpa_cli's
// "status" sends) instead of through `wpa_cli status | grep wpa_state`.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include "platform/conf_edit.h"
#include "platform/fault.h"
#include "platform/internal.h"
#include "platform/parse.h"
#include "platform/seam.h"

using namespace corvel::platform;

namespace {

constexpr int kCtrlTimeoutMs = 10000;  // as long as wpa_cli waits for a reply
constexpr int kStartWaitMs = 2000;     // wpa_supplicant's start: at most this long for its socket
constexpr int kStartPollMs = 50;
constexpr int kPingTimeoutMs = 500;
constexpr int kLinkRecheckMs = 1000;  // the link wait re-reads the state at least this often

std::string WpaCli(const std::string& ctrlDir, const char* command) {
  return "wpa_cli -p " + ShellQuote(ctrlDir) + " -i wlan0 " + command;
}

// What a scan listing may hold at most; far above 14 networks' lines.
constexpr size_t kMaxScanListing = 256 * 1024;

// The scan_result listing; false (with the documented line) when wpa_cli
// cannot be started.
bool ScanListing(const std::string& ctrlDir, std::string* listing) {
  CommandPipe pipe(WpaCli(ctrlDir, "scan_result"));
  if (!pipe.started()) {
    perror("Fail to popen\n");
    return false;
  }
  pipe.ReadAll(listing, kMaxScanListing);
  return true;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Our end of a control-socket request gets a name from the kernel (autobind:
// a fresh, unused name in the abstract namespace), which wpa_supplicant
// answers like any other. A fixed path in a shared directory could be taken
// by a planted file first, and the request would get no answer.
bool BindClientAddress(int fd) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  return bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(sa_family_t)) == 0;
}

enum class CtrlResult {
  kReply,
  kNoAnswer,  // no daemon behind the socket, or no reply in time
  kNoSocket,  // our own end could not be created
};

// A datagram socket bound to its own address and connected to the control
// socket <ctrlDir>/<ifname>; invalid when there is no daemon behind it.
struct CtrlConnection {
  UniqueFd fd;
  bool noSocket = false;  // our own end could not be created
};

bool ConnectControl(const std::string& ctrlDir, const char* ifname, CtrlConnection* c) {
  struct sockaddr_un remote;
  memset(&remote, 0, sizeof remote);
  remote.sun_family = AF_UNIX;
  const std::string path = ctrlDir + "/" + ifname;
  if (path.size() >= sizeof remote.sun_path) return false;
  memcpy(remote.sun_path, path.c_str(), path.size() + 1);
  c->fd = UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!c->fd.valid() || !BindClientAddress(c->fd.get())) {
    c->noSocket = true;
    return false;
  }
  return connect(c->fd.get(), reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) == 0;
}

// One request on the control socket <ctrlDir>/<ifname>.
CtrlResult ControlRequest(const std::string& ctrlDir, const char* ifname, const char* request,
                          std::string* reply, int timeoutMs = kCtrlTimeoutMs) {
  CtrlConnection c;
  if (!ConnectControl(ctrlDir, ifname, &c))
    return c.noSocket ? CtrlResult::kNoSocket : CtrlResult::kNoAnswer;
  const int sock = c.fd.get();
  if (send(sock, request, strlen(request), 0) < 0) return CtrlResult::kNoAnswer;

  const int64_t deadline = NowMs() + timeoutMs;
  char buf[4096];
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return CtrlResult::kNoAnswer;
    struct pollfd pfd = {sock, POLLIN, 0};
    int ready = FaultAt(FaultPoint::kControlTimeout) ? 0 : poll(&pfd, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return CtrlResult::kNoAnswer;
    ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CtrlResult::kNoAnswer;
    if (n > 0 && buf[0] == '<') continue;  // an event message, not our reply
    reply->assign(buf, size_t(n));
    return CtrlResult::kReply;
  }
}

// The control directory, read under the layer's lock (the file it comes
// from may be rewritten meanwhile); the daemon is then asked without it.
bool LockedControlDir(std::string* dir) {
  return WithPlatformLock([dir] { return WpaControlDir(dir); });
}

// Writes the network into wpa_supplicant.conf. Call with the lock held.
int RewriteWpaConf(const StaSettings& settings) {
  if (BreaksConfigLine(settings.ssid) ||
      (settings.secured && BreaksConfigLine(settings.passphrase))) {
    printf(
        "[velmo]sta network name or passphrase holds a line break: refused, wpa_supplicant.conf "
        "unchanged\n");
    return -1;
  }
  return RewriteConfigFile(ConfigPath("wpa_supplicant.conf"), [&](const std::string& text) {
    return EditWpaSupplicantConf(text, settings);
  });
}

}  // namespace

int Velmo_StaMode_Start(void) {
  return NoThrow(-1, [] {
    ResourceLock daemon(Resource::kSupplicant);
    std::string ctrlDir;
    if (!LockedControlDir(&ctrlDir)) return -1;
    RunCommand("wpa_supplicant -Dnl80211 -i wlan0 -c  " +
               ShellQuote(ConfigPath("wpa_supplicant.conf")) + " -i wlan0 -bbr0 -dddd &");
    // The daemon is ready once its control socket answers; give it as long
    // as a fixed pause used to (2 s), no longer.
    const int64_t deadline = NowMs() + kStartWaitMs;
    std::string pong;
    while (ControlRequest(ctrlDir, "wlan0", "PING", &pong, kPingTimeoutMs) != CtrlResult::kReply &&
           NowMs() < deadline)
      corvel::sys::SleepMs(kStartPollMs);
    CommandPipe pipe(WpaCli(ctrlDir, "add_network"));
    if (!pipe.started()) {
      perror("Fail to popen\n");
      return -1;
    }
    char line[1024] = {0};
    pipe.ReadLine(line, sizeof line);
    return strstr(line, "FAIL") != nullptr ? -1 : 0;
  });
}

int Velmo_StaMode_Stop(void) {
  return NoThrow(-1, [] {
    ResourceLock daemon(Resource::kSupplicant);
    std::string ctrlDir;
    if (!LockedControlDir(&ctrlDir)) return -1;
    const std::string commands[] = {"busybox killall  wpa_supplicant",
                                    "busybox rm " + ShellQuote(ctrlDir) + "/wpa_supplicant -rf"};
    for (const std::string& cmd : commands) {
      RunCommandRetryOnce(cmd);
      printf("Velmo_StaMode_Stop cmd:%s\n", cmd.c_str());
    }
    corvel::sys::SleepMs(200);
    RunCommand("ifconfig wlan0 down");
    RunCommand("ps | grep wpa_supplicant");
    return 0;
  });
}

int Velmo_Wifi_Connect(StaTarget target) {
  return NoThrow(-1, [&] {
    PlatformLock lock;
    StaSettings settings;
    settings.ssid.assign(target.info.ssid, strnlen(target.info.ssid, sizeof target.info.ssid));
    settings.secured = target.secured != 0;
    if (settings.secured) {
      if (target.psk == nullptr) {
        printf("[velmo]sta passphrase is NULL\n");
        return -1;
      }
      settings.passphrase = target.psk;
    }
    return RewriteWpaConf(settings);
  });
}

int Velmo_StaMode_Connect(const char* ssid, const unsigned char* bssid, int unused,
                          const char* passphrase) {
  (void)unused;
  if (ssid == nullptr || bssid == nullptr || passphrase == nullptr) {
    printf("wifi work sta mode ssid psd is NULL\n");
    return -1;
  }
  return NoThrow(-1, [&] {
    PlatformLock lock;
    printf("Velmo_StaMode_Connect ssid:%s,bssid:%2X:%2X:%2X:%2X:%2X:%2X\n", ssid, bssid[0],
           bssid[1], bssid[2], bssid[3], bssid[4], bssid[5]);
    StaSettings settings;
    settings.ssid = ssid;
    settings.passphrase = passphrase;
    settings.secured = passphrase[0] != '\0';
    return RewriteWpaConf(settings);
  });
}

int Velmo_Wifi_DisConnect(void) {
  return NoThrow(-1, [] {
    std::string ctrlDir;
    if (!WpaControlDir(&ctrlDir)) return -1;
    RunCommand(WpaCli(ctrlDir, "disable_network 0"));
    RunCommand(WpaCli(ctrlDir, "remove_network 0"));
    return 0;
  });
}

int Velmo_Check_StaLinkStatus(void) {
  return NoThrow(-2, [] {
    std::string ctrlDir;
    if (!LockedControlDir(&ctrlDir)) return -2;
    // Without an answer wpa_cli prints no "wpa_state" line, so the grep
    // gives nothing: "any other state". Only a probe that cannot be made at
    // all (no socket of our own) is the failed query.
    std::string reply;
    switch (ControlRequest(ctrlDir, "wlan0", "STATUS", &reply)) {
      case CtrlResult::kNoSocket:
        return -2;
      case CtrlResult::kNoAnswer:
        return -4;
      case CtrlResult::kReply:
        break;
    }
    return StatusStateCode(reply);
  });
}

int Velmo_Check_StaKeyRefused(void) {
  return NoThrow(-2, [] {
    std::string ctrlDir;
    if (!LockedControlDir(&ctrlDir)) return -2;
    std::string reply;
    if (ControlRequest(ctrlDir, "wlan0", "LIST_NETWORKS", &reply) != CtrlResult::kReply) return -4;
    // wpa_supplicant holds a network back for a while after its key was
    // refused (the 4-way handshake failed), and lists it so.
    return reply.find("[TEMP-DISABLED]") != std::string::npos ? 1 : 0;
  });
}

// Waits up to timeoutMs for the station link: listens to wpa_supplicant's
// events (ATTACH) and re-reads the state on a connection event, and at
// least once a second (a daemon that restarts meanwhile has a new socket).
// Takes the platform lock only to read the control directory.
int Velmo_Wait_StaLinkStatus(int timeoutMs) {
  return NoThrow(-2, [&] {
    const int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
      CtrlConnection events;
      std::string ctrlDir, reply;
      bool attached = false;
      attached = LockedControlDir(&ctrlDir) && ConnectControl(ctrlDir, "wlan0", &events) &&
                 send(events.fd.get(), "ATTACH", 6, 0) == 6;
      int status = Velmo_Check_StaLinkStatus();
      if (status == 0) return 0;
      int64_t until = NowMs() + kLinkRecheckMs;
      if (until > deadline) until = deadline;
      for (int64_t left = until - NowMs(); left > 0; left = until - NowMs()) {
        if (!attached) {
          corvel::sys::SleepMs(int(left));
          break;
        }
        struct pollfd pfd = {events.fd.get(), POLLIN, 0};
        int ready = poll(&pfd, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[2048];
        ssize_t n = recv(events.fd.get(), buf, sizeof buf - 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          attached = false;  // the daemon went away: wait out this slice, then look again
          continue;
        }
        if (std::string(buf, size_t(n)).find("CTRL-EVENT-CONNECTED") != std::string::npos) break;
      }
      if (NowMs() >= deadline) return Velmo_Check_StaLinkStatus();
    }
  });
}

int Velmo_Get_WifiChannel(ScanRequest req, _Wifi_Recv_Info* out14) {
  if (out14 == nullptr) return -1;
  return NoThrow(-1, [&] {
    ResourceLock daemon(Resource::kSupplicant);
    std::string ctrlDir;
    if (!LockedControlDir(&ctrlDir)) return -1;
    RunCommand(WpaCli(ctrlDir, "scan"));
    corvel::sys::SleepMs(4000);
    std::string listing;
    if (!ScanListing(ctrlDir, &listing)) return -1;
    _Wifi_Recv_Info entries[kMaxScanEntries];
    memset(entries, 0, sizeof entries);
    for (const std::string& line : SplitTextLines(listing)) {
      ScanLine entry;
      if (!ParseScanResultLine(line, &entry)) continue;  // the header, or not a result
      for (int i = 0; i < kMaxScanEntries; ++i) {
        const unsigned char* mac = req.macs[i];
        static const unsigned char kZero[6] = {0};
        if (memcmp(mac, kZero, 6) == 0) break;
        char text[18];
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                 mac[4], mac[5]);
        if (strcasecmp(entry.bssid.c_str(), text) != 0) continue;
        printf("freq_num:%d channel:%d\n", entry.frequency, entry.channel);
        entries[i].channel = uint8_t(entry.channel);
        memcpy(entries[i].bssid, mac, 6);
      }
    }
    memcpy(out14, entries, sizeof entries);
    return 0;
  });
}

// The name is compared whole with the name column of each result line (as
// wpa_supplicant escapes it); of several access points with that name the
// strongest is taken, the one listed last among equally strong ones.
int Velmo_GetRouter_Info(const char* ssid, char* bssid, int* channel, int* rssi) {
  return NoThrow(-1, [&] {
    if (ssid == nullptr) {
      printf("ssid is NULL\n");
      return -1;
    }
    if (bssid == nullptr || channel == nullptr || rssi == nullptr) return -1;
    ResourceLock daemon(Resource::kSupplicant);
    std::string ctrlDir;
    if (!LockedControlDir(&ctrlDir)) return -1;
    for (int round = 1; round <= 3; ++round) {
      RunCommand(WpaCli(ctrlDir, "scan"));
      corvel::sys::SleepMs(4000);
      std::string listing;
      ScanLine found;
      if (!ScanListing(ctrlDir, &listing) || !FindNetworkInScan(listing, ssid, &found)) {
        if (round < 3) corvel::sys::SleepMs(1000);
        continue;
      }
      memcpy(bssid, found.bssid.data(), 17);
      *channel = found.channel;
      *rssi = found.signal;
      return 0;
    }
    printf("not find %s\n", ssid);
    return -1;
  });
}
