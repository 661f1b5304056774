// The broadcast protocol: node announcements on UDP port 10101 and the
// repeater-offline message on port 10102, their two listener threads and
// the senders used by the loops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/names.h"
#include "core/cfg.h"
#include "core/global.h"
#include "core/node_state.h"
#include "core/logger.h"
#include "core/reentry.h"
#include "core/unique_fd.h"
#include "core/records.h"
#include "pairing/broadcast.h"
#include "pairing/wifi_ap_control.h"
#include "platform/seam.h"

namespace {

// Pause before trying again when a listener socket cannot be opened or bound.
constexpr int kRetryMs = 5000;

// MSG_NOSIGNAL makes a failed send return -1 with errno set instead of raising SIGPIPE; the result
// is sendto's, which Broadcast compares with len.
long BroadcastSend(int fd, const void* buf, size_t len, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  return static_cast<long>(
      sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

// A UDP socket with broadcast and address reuse, bound to
// 255.255.255.255:port; not valid (-1) after logging the failing step.
corvel::UniqueFd OpenListener(uint16_t port) {
  corvel::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    KLOG(libkem::Error, "[m]create socket error.");
    return fd;
  }
  const int one = 1;
  // SO_BROADCAST is needed because the senders reuse this same socket to send to 255.255.255.255.
  setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    KLOG(libkem::Error, "[m]set socket error...");
    return corvel::UniqueFd();
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    KLOG(libkem::Error, "[m]bind socket error...");
    return corvel::UniqueFd();
  }
  return fd;
}

long ReceiveFrom(int fd, unsigned char* buf, size_t cap, std::string* senderIp) {
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  long n;
  // A receive interrupted by a signal is retried, so it does not count as a failure that makes the
  // announcement listener rebuild its socket.
  do {
    n = static_cast<long>(recvfrom(fd, buf, cap, 0, reinterpret_cast<sockaddr*>(&from), &fromLen));
  } while (n < 0 && errno == EINTR);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  if (senderIp) *senderIp = ip;
  return n;
}

// Publishes a listener's socket in one of the Broadcaster slots (for the
// senders) and withdraws it before the socket is closed, on every path.
class PublishedSocket {
 public:
  // Declared after the UniqueFd it publishes, so it is destroyed first and the slot reads -1
  // before the descriptor is closed.
  PublishedSocket(std::atomic<int>& slot, int fd) : slot_(slot) { slot_ = fd; }
  ~PublishedSocket() { slot_ = -1; }
  PublishedSocket(const PublishedSocket&) = delete;
  PublishedSocket& operator=(const PublishedSocket&) = delete;

 private:
  std::atomic<int>& slot_;
};

// Runs forever: it opens the socket, receives rounds until a receive fails, then closes the
// socket, waits 1 s and starts again; an exception is handled the same way.
void AnnouncementListener(Broadcaster* sys) {
  for (;;) {
    try {
      const corvel::UniqueFd sock = OpenListener(Broadcaster::kAnnouncePort);
      if (sock.get() < 0) {
        corvel::sys::SleepMs(kRetryMs);
        continue;
      }
      const int fd = sock.get();
      const PublishedSocket published(sys->bcastSock, fd);
      unsigned char own[6] = {};
      sys->OwnMac(own);
      const Broadcaster::RecvFn recv = [fd](unsigned char* buf, size_t cap, std::string* ip) {
        return ReceiveFrom(fd, buf, cap, ip);
      };
      // Each round returns true except after a failed receive.
      while (sys->AnnouncementRound(recv, own)) {
      }
      KLOG(libkem::Error, "[m]socket recv error...");
    } catch (const std::exception& e) {
      // The socket is closed by now; it is made again below.
      KLOG(libkem::Error, "[m]announcement listener: %s", e.what());
    }
    corvel::sys::SleepMs(1000);
  }
}

// The socket is opened once and kept; a failed receive is logged and passed on as an empty
// datagram, which the length check in HandleRepeaterOffline drops.
void RepeaterOfflineListener(Broadcaster* sys) {
  Global& g = Global::GetInstance();
  for (;;) {
    const corvel::UniqueFd sock = OpenListener(Broadcaster::kRepeaterOfflinePort);
    if (sock.get() < 0) {
      corvel::sys::SleepMs(kRetryMs);
      continue;
    }
    const int fd = sock.get();
    const PublishedSocket published(sys->bcastSock2, fd);
    for (;;) {
      try {
        corvel::sys::SleepMs(1000);
        while (g.rootMode) corvel::sys::SleepMs(1000);
        unsigned char buf[Broadcaster::kDatagramSize] = {};
        std::string ip;
        long n = ReceiveFrom(fd, buf, Broadcaster::kDatagramSize, &ip);
        if (n <= 0) {
          KLOG(libkem::Error, "[m]socket recv error...");
          n = 0;
        }
        sys->HandleRepeaterOffline(buf, static_cast<size_t>(n), ip.c_str());
      } catch (const std::exception& e) {
        KLOG(libkem::Error, "[m]repeater-offline listener: %s", e.what());
      }
    }
  }
}

}  // namespace

void Broadcaster::StartListener(std::atomic<bool>& started, void (*body)(Broadcaster*),
                                const char* what) {
  // exchange returns the previous flag, so only the first caller spawns the thread; with listeners
  // disabled the flag is not even set.
  if (!listenersEnabled || started.exchange(true)) return;
  try {
    if (spawnDetached)
      spawnDetached(body, this);
    else
      std::thread(body, this).detach();
  } catch (const std::exception& e) {
    // Clearing the flag lets the next CreateBroadcast call try again.
    started = false;  // the next loop start tries again
    KLOG(libkem::Error, "[m]%s listener not started: %s", what, e.what());
  }
}

int Broadcaster::CreateBroadcast() {
  StartListener(announceListening_, AnnouncementListener, "announcement");
  return 0;
}

void Broadcaster::CreateBroadcast2() {
  StartListener(offlineListening_, RepeaterOfflineListener, "repeater-offline");
}

long Broadcaster::Broadcast(int fd, const void* buf, size_t len, uint16_t port) {
  const long ret =
      sendDatagram ? sendDatagram(fd, buf, len, port) : BroadcastSend(fd, buf, len, port);
  if (ret != static_cast<long>(len)) {
    // errno is saved at once, before logging can change it.
    const int err = errno;
    KLOG(libkem::Info, "[m]send packet err,ret=%d,fd=%d,len=%d,erron=%d", static_cast<int>(ret), fd,
         static_cast<int>(len), err);
  }
  return ret;
}

void Broadcaster::Announce(const unsigned char parent[6], uint8_t mode, size_t size) {
  NodeAnnounce msg{};
  std::memcpy(msg.tag, kNodeAnnounceTag, sizeof msg.tag);
  ap_.GetMacAddr(msg.mac);
  std::memcpy(msg.parent, parent, sizeof msg.parent);
  msg.mode = mode;
  unsigned char wire[kNodeAnnounceSize];
  EncodeNodeAnnounce(msg, wire);
  sendpacket(reinterpret_cast<char*>(wire), static_cast<unsigned>(size));
}

void Broadcaster::sendpacket(char* buf, unsigned int len) {
  const int fd = bcastSock;
  // Without a published listener socket (-1) the announcement is silently not sent.
  if (fd > 0) Broadcast(fd, buf, len, kAnnouncePort);
}

Broadcaster::Heard Broadcaster::HandleAnnouncement(const unsigned char* buf, size_t len,
                                                   const unsigned char ownMac[6],
                                                   const char* senderIp) {
  // Records shorter than the 5-byte tag, or with another tag, are dropped before decoding.
  if (len < 5 || std::memcmp(buf, kNodeAnnounceTag, 5) != 0) return Heard::Dropped;
  const NodeAnnounce msg = DecodeNodeAnnounce(buf, len);
  const std::string macText = MacText(msg.mac);
  if (!IsNetworkKind(msg.mode)) {
    // Only cameras announce themselves; a router entry would let its BSSID
    // be joined without the pairing-key check.
    KLOG(libkem::Warning, "[m]announcement of %s from %s dropped: mode %d", macText.c_str(),
         senderIp ? senderIp : "", msg.mode);
    return Heard::Dropped;
  }
  // Noted before the own-MAC check, so this node's own announcements also appear in the device
  // map.
  NoteDevice(macText, MacText(msg.parent));
  if (std::memcmp(msg.mac, ownMac, 6) == 0) return Heard::Self;

  KLOG(libkem::Info, "macstr:%s ---IP:%s,mode:%d\n", macText.c_str(), senderIp ? senderIp : "",
       msg.mode);
  return Register(msg.mac, msg.mode) ? Heard::Registered : Heard::NotRegistered;
}

bool Broadcaster::Register(const unsigned char mac[6], int32_t kind) {
  WifiCfg entry{};
  std::memcpy(entry.mac, mac, 6);
  entry.kind = kind;
  int added;
  try {
    // Update_Cfg returns 0 when the entry was added.
    added = config_.Update_Cfg(entry);
  } catch (const std::exception& e) {
    // The table holds the device; only storing it failed. The caller goes on.
    KLOG(libkem::Error, "%s", e.what());
    // A failed save is treated as added, so pairedCb still runs.
    added = 0;
  }
  // Any nonzero result means already present, an invalid MAC or a full table; the application is
  // not told.
  if (added != 0) return false;
  if (node_.pairedCb) node_.pairedCb();
  return true;
}

bool Broadcaster::AnnouncementRound(const RecvFn& recv, const unsigned char ownMac[6]) {
  // While pairing is off the socket is not read, so datagrams wait in its buffer.
  if (!node_.netPairing) {
    corvel::sys::SleepMs(1000);
    return true;
  }
  unsigned char buf[kDatagramSize] = {};
  std::string ip;
  const long n = recv(buf, sizeof buf, &ip);
  // Returning false makes AnnouncementListener close and rebuild the socket.
  if (n <= 0) return false;
  const Heard heard = HandleAnnouncement(buf, static_cast<size_t>(n), ownMac, ip.c_str());
  if (heard == Heard::Registered && !node_.netPairing) corvel::sys::SleepMs(1000);
  return true;
}

void Broadcaster::HandleRepeaterOffline(const unsigned char* buf, size_t len,
                                        const char* senderIp) {
  // The datagram as text, never read past its end, escapes made harmless.
  const std::string shown = libkem::Printable(buf, len);
  const char* text = shown.c_str();
  KLOG(libkem::Info, "buf2:%s", text);
  // The length is checked before memcmp, so a short datagram is never compared past its end.
  if (len < 15 || std::memcmp(buf, kRepeaterOffline, 15) != 0) return;
  const long long switchedAt = offlineSwitchedAtMs_;
  // For example, a switch ending at 100000 ms ignores a message at 110000 (10000 < 15000) but
  // handles one at 116000.
  if (switchedAt >= 0 && corvel::sys::NowMs() - switchedAt < kRepeaterOfflineQuietMs) {
    KLOG(libkem::Info, "[m]repeated repeater offline from %s ignored", senderIp ? senderIp : "");
    return;
  }

  char bridgeIp[32] = {};
  Velmo_Get_IPaddr(kBridgeName, bridgeIp);
  KLOG(libkem::Info, "ip_br:%s IP:%s\n", bridgeIp, senderIp ? senderIp : "");

  Global& g = Global::GetInstance();
  // configLock is the outermost lock, so it is taken before anything that takes Global.lock.
  std::unique_lock<std::mutex> reconfig(node_.configLock);
  corvel::MarkScope mark(corvel::kMarkConfigLock);
  ApConfig current{};
  ReadApSettings(&current);
  // Only a camera whose access point sits on the repeater 5 GHz channel switches; any other camera
  // logs and returns.
  if (current.channel != kRepeater5gChannel) {
    reconfig.unlock();
    KLOG(libkem::Info, "buf:%s", text);
    return;
  }
  // The root that sent the message is switching too: give it time.
  BackToOwnAccessPoint(node_, ap_, nullptr, ApSwitchPauses{2000, 2000, 500});
  g.linkReady = 0;
  // The timestamp is stored after the switch and under configLock, so the quiet period counts from
  // the end of the switch.
  offlineSwitchedAtMs_ = corvel::sys::NowMs();
  reconfig.unlock();
  KLOG(libkem::Info, "buf:%s", text);
}

void Broadcaster::SendRepeaterOffline() {
  unsigned char msg[kRepeaterOfflineSize] = {};
  // The terminator is not copied; the rest of the datagram stays zero.
  std::memcpy(msg, kRepeaterOffline, sizeof kRepeaterOffline - 1);
  for (int i = 0; i < 5; ++i) {
    // The slot is read again on each send because the listener can withdraw or republish its
    // socket between sends.
    const int fd = bcastSock2;
    if (fd > 0) Broadcast(fd, msg, sizeof msg, kRepeaterOfflinePort);
    KLOG(libkem::Warning, "data:%s", reinterpret_cast<const char*>(msg));
    corvel::sys::SleepMs(1000);
  }
}

void Broadcaster::OwnMac(unsigned char mac[6]) { ap_.GetMacAddr(mac); }

void Broadcaster::NoteDevice(const std::string& mac, const std::string& parent) {
  std::lock_guard<std::mutex> guard(deviceMapLock_);
  // The clock rises on every note, so no two entries share a stamp and the smallest stamp is the
  // least recently heard.
  const uint64_t now = ++deviceMapClock_;
  auto it = deviceMap_.find(mac);
  if (it != deviceMap_.end()) {
    it->second.parent = parent;
    it->second.heard = now;
    return;
  }
  // Only a new MAC can evict: with 64 entries, a new MAC erases the oldest entry and the size
  // stays 64, while a known MAC is updated in place.
  if (deviceMap_.size() >= kMaxDeviceMap) {
    // A linear scan is cheap at this size and keeps the map a plain map.
    auto oldest = deviceMap_.begin();
    for (auto i = deviceMap_.begin(); i != deviceMap_.end(); ++i)
      if (i->second.heard < oldest->second.heard) oldest = i;
    deviceMap_.erase(oldest);
  }
  deviceMap_.emplace(mac, HeardNode{parent, now});
}

std::map<std::string, std::string> Broadcaster::DeviceMapSnapshot() const {
  std::lock_guard<std::mutex> guard(deviceMapLock_);
  std::map<std::string, std::string> copy;
  // The source map has the same key order, so each insert goes at the end.
  for (const auto& kv : deviceMap_) copy.emplace_hint(copy.end(), kv.first, kv.second.parent);
  return copy;
}

bool Broadcaster::WriteNetStruct() const {
  std::string text;
  // The snapshot is copied under the map lock, so the file is written without holding that lock.
  for (const auto& kv : DeviceMapSnapshot()) text += kv.first + " --> " + kv.second + "\n";

  // The temporary file is new (mkstemp: O_CREAT|O_EXCL, mode 0600) and lives
  // in the target's directory; rename() then replaces whatever the target
  // name is, a planted symbolic link included, without following it.
  const std::string::size_type slash = netStructPath.rfind('/');
  // For "/tmp/netstruct.txt", dir is "/tmp/" and the template becomes "/tmp/.netstruct.XXXXXX".
  const std::string dir = slash == std::string::npos ? "." : netStructPath.substr(0, slash + 1);
  std::string tmpl = dir + ".netstruct.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp fills in the X characters of name in place, so rename and unlink later use the real
  // temporary path.
  corvel::UniqueFd fd(mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  // The steps stop at the first failure. The mode is widened from mkostemp's 0600, and Release
  // hands the descriptor to close so UniqueFd does not close it a second time.
  const bool ok = corvel::WriteAll(fd.get(), text) && fchmod(fd.get(), 0644) == 0 &&
                  fsync(fd.get()) == 0 && close(fd.Release()) == 0 &&
                  rename(name.data(), netStructPath.c_str()) == 0;
  if (!ok) {
    // The temporary file is removed on any failed step, whether or not it was already written.
    unlink(name.data());
    return false;
  }
  corvel::UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory is synced so the rename is durable; if the directory cannot be opened, the write
  // still counts as done.
  if (dirFd.get() >= 0) fsync(dirFd.get());
  return true;
}
