// Monitor-mode smart link: the camera leaves its network, puts wlan0 into
// monitor mode on a channel of the application's choice, and a capture
// thread of the application's (Monitor_package_recv) hands every frame to
// CB_PacketProcess. WifiSmartLnkStop brings the network back and runs the
// camera loop on the caller's thread.
//
// The capture socket is owned by a move-only descriptor: a setup failure
// prints its message, closes the socket and returns 0.
#include "pairing/smart_link.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "core/names.h"
#include "core/logger.h"
#include "core/reentry.h"
#include "core/unique_fd.h"
#include "pairing/wifi_ap_control.h"
#include "platform/exported_object.h"
#include "platform/seam.h"

// The storage has a hidden name; the exported CB_PacketProcess is an alias
// of it (see platform/exported_object.h for why).
extern "C" {
__attribute__((visibility("hidden"))) CorvelPacketCb corvel_packet_callback = nullptr;
}
extern "C" CorvelPacketCb CB_PacketProcess __attribute__((alias("corvel_packet_callback")));

CorvelPacketCb& PacketCallback() noexcept {
  static CorvelPacketCb* const slot =
      corvel::platform::ExportedObject("CB_PacketProcess", &corvel_packet_callback);
  return *slot;
}

namespace smart_link {

std::atomic<uint8_t>& Active() {
  static std::atomic<uint8_t> smartLinkActive{0};
  return smartLinkActive;
}

namespace {

constexpr const char (&kCaptureIf)[sizeof kStaIfName] = kStaIfName;

using corvel::UniqueFd;

// Raw socket for all protocols on wlan0, promiscuous; invalid (and closed)
// when a step fails.
UniqueFd OpenCaptureSocket() {
  UniqueFd sock(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (sock.get() < 0 || sock.get() >= FD_SETSIZE) {
    std::printf("failed to create raw scoket\n");
    return UniqueFd();
  }
  ifreq req;
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.ifr_name, kCaptureIf, sizeof kCaptureIf);
  if (ioctl(sock.get(), SIOCGIFINDEX, &req) < 0) {
    std::printf("ioctl(%d) SIOCGIFINDEX fail...\n", 52);
    return UniqueFd();
  }
  if (ioctl(sock.get(), SIOCGIFHWADDR, &req) < 0) {
    std::printf("ioctl(%d) SIOCGIFHWADDR fail...\n", 59);
    return UniqueFd();
  }
  const auto* hw = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
  std::printf("MAC of %s is: %02x:%02x:%02x:%02x:%02x:%02x \n", kCaptureIf, hw[0], hw[1], hw[2],
              hw[3], hw[4], hw[5]);
  if (ioctl(sock.get(), SIOCGIFFLAGS, &req) < 0) {
    std::printf("ioctl(%d) SIOCGIFFLAGS fail...\n", 70);
    return UniqueFd();
  }
  req.ifr_flags |= IFF_PROMISC;
  if (ioctl(sock.get(), SIOCSIFFLAGS, &req) < 0) {
    std::printf("ioctl(%d) SIOCSIFFLAGS fail...\n", 77);
    return UniqueFd();
  }
  setsockopt(sock.get(), SOL_SOCKET, SO_BINDTODEVICE, &req, sizeof req);
  return sock;
}

// The sender address as the capture loop reports it: the bytes after the
// address family read as an IPv4 port and address.
void PrintSender(const sockaddr_storage& from) {
  sockaddr_in in;
  std::memcpy(&in, &from, sizeof in);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  std::printf("Client IP is %s, PORT is %d\n", text, ntohs(in.sin_port));
}

}  // namespace

Cycle CaptureCycle(int fd, unsigned char (&buffer)[kFrameBufferSize], int waitMs) {
  if (!Active()) {
    corvel::sys::SleepMs(1000);
    return Cycle::Idle;
  }
  std::memset(buffer, 0, sizeof buffer);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
  const int ret = select(fd + 1, &readable, nullptr, nullptr, &wait);
  std::printf("ret=%d\n", ret);
  if (ret < 0) return Cycle::WaitFailed;
  if (ret == 0) {
    std::printf("timeout\n");
    return Cycle::Timeout;
  }
  sockaddr_storage from;
  std::memset(&from, 0, sizeof from);
  socklen_t fromLen = sizeof from;
  recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  PrintSender(from);
  if (CorvelPacketCb cb = PacketCallback()) {
    corvel::MarkScope mark(corvel::kMarkCallback);
    cb(buffer, static_cast<int>(sizeof buffer));
  }
  return Cycle::Delivered;
}

}  // namespace smart_link

namespace smart_link {

int EnterMonitorMode() {
  BridgeDel(kApIfName);
  BridgeDel(kStaIfName);
  Velmo_ApMode_Stop();
  Velmo_StaMode_Stop();
  system_cmd("ifconfig wlan0 down");
  system_cmd("iwconfig wlan0 mode monitor");
  system_cmd("ifconfig wlan0 up");
  system_cmd("ifconfig wlan0 0.0.0.0");
  const int rc = system_cmd("iwconfig wlan0 channel 1");
  Active() = 1;
  return rc;
}

int SetChannel(int channel) {
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd, "iwconfig wlan0 channel %d", channel);
  return system_cmd(cmd);
}

void LeaveMonitorMode() {
  Active() = 0;
  system_cmd("ifconfig wlan0 down");
  system_cmd("iwconfig wlan0 mode manager");
  system_cmd("ifconfig wlan0 up");
  system_cmd("ifconfig p2p0 up");
  BridgeAdd(kStaIfName);
  BridgeAdd(kApIfName);
  Velmo_StaMode_Start();
  Velmo_ApMode_Start();
}

void Capture() {
  UniqueFd sock = OpenCaptureSocket();
  if (sock.get() < 0) return;
  unsigned char buffer[kFrameBufferSize];
  for (;;) CaptureCycle(sock.get(), buffer);
}

}  // namespace smart_link
