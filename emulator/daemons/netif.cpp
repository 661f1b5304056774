/*
 * Reads and changes interface flags through ioctl on a throwaway AF_INET datagram socket, and
 * creates tap devices through /dev/net/tun. Each call opens its own socket, so the helpers keep no
 * state and act in the caller's network namespace. Every name passes through fillName first, and a
 * rejected name becomes Missing, false or an empty string.
 */
#include "netif.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvel_emu {

namespace {

bool fillName(ifreq& ifr, const std::string& name) {
  std::memset(&ifr, 0, sizeof(ifr));
  // The name must be shorter than IFNAMSIZ so the zeroed last byte terminates it; with the Linux
  // IFNAMSIZ of 16, names of up to 15 characters pass.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  return true;
}

UniqueFd controlSocket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

}  // namespace

IfState interfaceState(const std::string& name) {
  ifreq ifr;
  if (!fillName(ifr, name)) return IfState::Missing;
  UniqueFd s = controlSocket();
  if (!s.valid()) return IfState::Missing;
  // Any ioctl failure, not only a missing device, is reported as Missing.
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return IfState::Missing;
  return (ifr.ifr_flags & IFF_UP) ? IfState::Up : IfState::Down;
}

bool setInterfaceUp(const std::string& name, bool up) {
  ifreq ifr;
  if (!fillName(ifr, name)) return false;
  UniqueFd s = controlSocket();
  if (!s.valid() || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  short want =
      up ? static_cast<short>(ifr.ifr_flags | IFF_UP) : static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  // When the flag already has the wanted value, no set call is made and the result is true.
  if (want == ifr.ifr_flags) return true;
  ifr.ifr_flags = want;
  return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

std::string interfaceMac(const std::string& name) {
  ifreq ifr;
  if (!fillName(ifr, name)) return "";
  UniqueFd s = controlSocket();
  if (!s.valid() || ::ioctl(s.get(), SIOCGIFHWADDR, &ifr) != 0) return "";
  return macToText(reinterpret_cast<const uint8_t*>(ifr.ifr_hwaddr.sa_data));
}

TapInterface::TapInterface(const std::string& name) : name_(name) {
  ifreq ifr;
  if (!fillName(ifr, name)) {
    error_ = "invalid interface name";
    return;
  }
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    error_ = std::string("/dev/net/tun: ") + std::strerror(errno);
    return;
  }
  // IFF_NO_PI makes the tap carry bare Ethernet frames with no packet-info header.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    error_ = std::string("TUNSETIFF: ") + std::strerror(errno);
    return;
  }
  if (!setInterfaceUp(name, true)) {
    error_ = std::string("cannot set ") + name + " up: " + std::strerror(errno);
    return;
  }
  // The descriptor moves into fd_ only after the tap is up; on any earlier return the local fd
  // closes, the tap goes away and valid() stays false.
  fd_ = std::move(fd);
}

}  // namespace corvel_emu
