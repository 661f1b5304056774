// The station through wpa_supplicant: start, stop, the network in
// wpa_supplicant.conf, the connection state and the scan-based queries.
//
// The connection state is polled every second by the camera loop, so it is
// asked on wpa_supplicant's control socket directly (the request wpa_cli's
// "status" sends) instead of through `wpa_cli status | grep wpa_state`.
#include <atomic>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include "platform/conf_edit.h"
#include "platform/internal.h"
#include "platform/seam.h"

using namespace corvel::platform;

namespace {

constexpr int kCtrlTimeoutMs = 10000;  // as long as wpa_cli waits for a reply

std::string WpaCli(const std::string& ctrlDir, const char* command) {
  return "wpa_cli -p " + ShellQuote(ctrlDir) + " -i wlan0 " + command;
}

int ChannelOfFrequency(int mhz) { return (mhz - 2412) / 5 + 1; }

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The bound client address of a control-socket request; removed when done.
class ClientAddress {
 public:
  ClientAddress() {
    static std::atomic<unsigned> counter{0};
    memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    snprintf(addr_.sun_path, sizeof addr_.sun_path, "/tmp/corvel_ctrl_%d-%u", int(getpid()),
             counter.fetch_add(1));
  }
  ~ClientAddress() {
    if (bound_) unlink(addr_.sun_path);
  }
  ClientAddress(const ClientAddress&) = delete;
  ClientAddress& operator=(const ClientAddress&) = delete;

  bool Bind(int fd) {
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(&addr_);
    if (bind(fd, sa, sizeof addr_) != 0) {
      if (errno != EADDRINUSE) return false;
      unlink(addr_.sun_path);  // left behind by an earlier process with our pid
      if (bind(fd, sa, sizeof addr_) != 0) return false;
    }
    bound_ = true;
    return true;
  }

 private:
  struct sockaddr_un addr_;
  bool bound_ = false;
};

enum class CtrlResult {
  kReply,
  kNoAnswer,  // no daemon behind the socket, or no reply in time
  kNoSocket,  // our own end could not be created
};

// One request on the control socket <ctrlDir>/<ifname>.
CtrlResult ControlRequest(const std::string& ctrlDir, const char* ifname, const char* request,
                          std::string* reply) {
  struct sockaddr_un remote;
  memset(&remote, 0, sizeof remote);
  remote.sun_family = AF_UNIX;
  const std::string path = ctrlDir + "/" + ifname;
  if (path.size() >= sizeof remote.sun_path) return CtrlResult::kNoAnswer;
  memcpy(remote.sun_path, path.c_str(), path.size() + 1);

  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return CtrlResult::kNoSocket;
  ClientAddress local;
  if (!local.Bind(fd.get())) return CtrlResult::kNoAnswer;
  if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0)
    return CtrlResult::kNoAnswer;
  if (send(fd.get(), request, strlen(request), 0) < 0) return CtrlResult::kNoAnswer;

  const int64_t deadline = NowMs() + kCtrlTimeoutMs;
  char buf[4096];
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return CtrlResult::kNoAnswer;
    struct pollfd pfd = {fd.get(), POLLIN, 0};
    int ready = poll(&pfd, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return CtrlResult::kNoAnswer;
    ssize_t n = recv(fd.get(), buf, sizeof buf - 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CtrlResult::kNoAnswer;
    if (n > 0 && buf[0] == '<') continue;  // an event message, not our reply
    reply->assign(buf, size_t(n));
    return CtrlResult::kReply;
  }
}

// 0 COMPLETED, -1 INTERFACE_DISABLED, -2 INACTIVE, -3 DISCONNECT..., -4 other.
int StateCode(const std::string& line) {
  if (line.find("COMPLETED") != std::string::npos) return 0;
  if (line.find("INTERFACE_DISABLED") != std::string::npos) return -1;
  if (line.find("INACTIVE") != std::string::npos) return -2;
  if (line.find("DISCONNECT") != std::string::npos) return -3;
  return -4;
}

// Writes the network into wpa_supplicant.conf. Call with the lock held.
int RewriteWpaConf(const StaSettings& settings) {
  if (BreaksConfigLine(settings.ssid) || (settings.secured && BreaksConfigLine(settings.passphrase))) {
    printf("[velmo]sta network name or passphrase holds a line break: refused, wpa_supplicant.conf unchanged\n");
    return -1;
  }
  return RewriteConfigFile(ConfigPath("wpa_supplicant.conf"),
                           [&](const std::string& text) { return EditWpaSupplicantConf(text, settings); });
}

}  // namespace

int Velmo_StaMode_Start(void) {
  return NoThrow(-1, [] {
    PlatformLock lock;
    std::string ctrlDir;
    if (!WpaControlDir(&ctrlDir)) return -1;
    RunCommand("wpa_supplicant -Dnl80211 -i wlan0 -c  " + ShellQuote(ConfigPath("wpa_supplicant.conf")) +
               " -i wlan0 -bbr0 -dddd &");
    corvel::sys::SleepMs(2000);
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
    PlatformLock lock;
    std::string ctrlDir;
    if (!WpaControlDir(&ctrlDir)) return -1;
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

int Velmo_StaMode_Connect(const char* ssid, const unsigned char* bssid, int unused, const char* passphrase) {
  (void)unused;
  if (ssid == nullptr || bssid == nullptr || passphrase == nullptr) {
    printf("wifi work sta mode ssid psd is NULL\n");
    return -1;
  }
  return NoThrow(-1, [&] {
    PlatformLock lock;
    printf("Velmo_StaMode_Connect ssid:%s,bssid:%2X:%2X:%2X:%2X:%2X:%2X\n", ssid, bssid[0], bssid[1],
           bssid[2], bssid[3], bssid[4], bssid[5]);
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
    PlatformLock lock;
    std::string ctrlDir;
    if (!WpaControlDir(&ctrlDir)) return -2;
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
    // The first line holding "wpa_state", as `| grep wpa_state` keeps it.
    size_t at = reply.find("wpa_state");
    if (at == std::string::npos) return -4;
    size_t begin = reply.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return StateCode(reply.substr(begin, reply.find('\n', at) - begin));
  });
}

int Velmo_Get_WifiChannel(ScanRequest req, _Wifi_Recv_Info* out14) {
  if (out14 == nullptr) return -1;
  return NoThrow(-1, [&] {
    PlatformLock lock;
    std::string ctrlDir;
    if (!WpaControlDir(&ctrlDir)) return -1;
    RunCommand(WpaCli(ctrlDir, "scan"));
    corvel::sys::SleepMs(4000);
    CommandPipe pipe(WpaCli(ctrlDir, "scan_result"));
    if (!pipe.started()) {
      perror("Fail to popen\n");
      return -1;
    }
    _Wifi_Recv_Info entries[kMaxScanEntries];
    memset(entries, 0, sizeof entries);
    char line[1024];
    for (bool header = true; pipe.ReadLine(line, sizeof line); header = false) {
      if (header) continue;
      for (int i = 0; i < kMaxScanEntries; ++i) {
        const unsigned char* mac = req.macs[i];
        static const unsigned char kZero[6] = {0};
        if (memcmp(mac, kZero, 6) == 0) break;
        char text[18];
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
        const char* hit = strstr(line, text);
        if (hit == nullptr || strlen(hit) < 18) continue;
        char freqText[5] = {0};
        strncpy(freqText, hit + 18, 4);
        const int freq = atoi(freqText);
        const int channel = ChannelOfFrequency(freq);
        printf("freq_num:%d channel:%d\n", freq, channel);
        entries[i].channel = uint8_t(channel);
        memcpy(entries[i].bssid, mac, 6);
      }
    }
    memcpy(out14, entries, sizeof entries);
    return 0;
  });
}

int Velmo_GetRouter_Info(const char* ssid, char* bssid, int* channel, int* rssi) {
  return NoThrow(-1, [&] {
    PlatformLock lock;
    if (ssid == nullptr) {
      printf("ssid is NULL\n");
      return -1;
    }
    if (bssid == nullptr || channel == nullptr || rssi == nullptr) return -1;
    std::string ctrlDir;
    if (!WpaControlDir(&ctrlDir)) return -1;
    for (int round = 1; round <= 3; ++round) {
      RunCommand(WpaCli(ctrlDir, "scan"));
      corvel::sys::SleepMs(4000);
      // "-e": a name that begins with "-" is still the pattern.
      const char* last = cmd2_system((WpaCli(ctrlDir, "scan_result") + " | grep -e " + ShellQuote(ssid)).c_str());
      if (last == nullptr) {
        if (round < 3) corvel::sys::SleepMs(1000);
        continue;
      }
      // BSSID (17 characters), separator, frequency, separator, signal "-NN".
      const std::string line(last);
      memcpy(bssid, line.data(), line.size() < 17 ? line.size() : 17);
      const size_t dash = line.size() > 17 ? line.find('-', 17) : std::string::npos;
      const std::string freqText = line.size() > 17 ? line.substr(17, dash == std::string::npos ? dash : dash - 17) : "";
      *channel = ChannelOfFrequency(atoi(freqText.c_str()));
      *rssi = dash == std::string::npos ? 0 : atoi(line.substr(dash, 4).c_str());
      return 0;
    }
    printf("not find %s\n", ssid);
    return -1;
  });
}
