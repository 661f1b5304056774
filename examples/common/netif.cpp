/*
 * Reads interface state from /sys/class/net and /proc/net/route, and changes IPv4 addresses and
 * host routes through ioctls on an AF_INET datagram socket. Every public call first checks the
 * name with validName, because the name is pasted into sysfs paths and copied into fixed-size
 * ifreq buffers. Changes report errors as text that is empty on success, while queries return -1,
 * false or nullopt.
 */
#include "common/netif.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_util.h"
#include "common/unique_fd.h"

namespace corvel_app {

namespace {

bool validName(const std::string& ifname) {
  // Rejecting '/', "." and ".." keeps the name inside its own sysfs directory, and IFNAMSIZ counts
  // the terminating nul.
  return !ifname.empty() && ifname.size() < IFNAMSIZ && ifname.find('/') == std::string::npos &&
         ifname != "." && ifname != "..";
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string sysfsValue(const std::string& ifname, const char* attribute) {
  if (!validName(ifname)) return "";
  std::string text;
  bool truncated = false;
  if (!readFileLimited("/sys/class/net/" + ifname + "/" + attribute, 64, text, truncated).empty())
    return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct ifreq request(const std::string& ifname) {
  struct ifreq ifr {};
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct leaves the name nul-terminated.
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  return ifr;
}

void putAddress(struct sockaddr& sa, uint32_t address) {
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address);
  // memcpy places the sockaddr_in image into the generic sockaddr field without casting between
  // the two types.
  std::memcpy(&sa, &sin, sizeof sin);
}

uint32_t getAddress(const struct sockaddr& sa) {
  struct sockaddr_in sin {};
  std::memcpy(&sin, &sa, sizeof sin);
  return ntohl(sin.sin_addr.s_addr);
}

// Any AF_INET datagram socket serves as the handle for interface ioctls, and no traffic is sent on
// it.
UniqueFd inetSocket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

std::string ioctlError(const char* what, const std::string& ifname) {
  return std::string(what) + " " + ifname + ": " + strerror(errno);
}

}  // namespace

bool interfaceExists(const std::string& ifname) {
  return validName(ifname) && pathExists("/sys/class/net/" + ifname);
}

bool isBridgePort(const std::string& ifname) {
  return validName(ifname) && pathExists("/sys/class/net/" + ifname + "/brport");
}

int carrier(const std::string& ifname) {
  const std::string v = sysfsValue(ifname, "carrier");
  // Any other text, or a failed read, gives -1.
  if (v == "1") return 1;
  if (v == "0") return 0;
  return -1;
}

int hardwareType(const std::string& ifname) {
  const std::string v = sysfsValue(ifname, "type");
  // atoi gives 0 for text that is not a number.
  return v.empty() ? -1 : std::atoi(v.c_str());
}

bool hardwareAddress(const std::string& ifname, unsigned char mac[6]) {
  if (!validName(ifname)) return false;
  UniqueFd fd = inetSocket();
  struct ifreq ifr = request(ifname);
  if (!fd.valid() || ::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) return false;
  std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return true;
}

std::optional<Ipv4Prefix> ipv4Address(const std::string& ifname) {
  if (!validName(ifname)) return std::nullopt;
  UniqueFd fd = inetSocket();
  struct ifreq ifr = request(ifname);
  if (!fd.valid() || ::ioctl(fd.get(), SIOCGIFADDR, &ifr) != 0) return std::nullopt;
  const uint32_t address = getAddress(ifr.ifr_addr);
  // The ifreq is rebuilt because SIOCGIFADDR overwrote its union with the address.
  ifr = request(ifname);
  if (::ioctl(fd.get(), SIOCGIFNETMASK, &ifr) != 0) return std::nullopt;
  const uint32_t mask = getAddress(ifr.ifr_netmask);
  int length = 0;
  while (length < 32 && (mask & (0x80000000u >> length)) != 0) ++length;
  return Ipv4Prefix{address, length};
}

std::string setIpv4Address(const std::string& ifname, const Ipv4Prefix& prefix) {
  if (!validName(ifname)) return "bad interface name";
  UniqueFd fd = inetSocket();
  if (!fd.valid()) return std::string("socket: ") + strerror(errno);
  struct ifreq ifr = request(ifname);
  putAddress(ifr.ifr_addr, prefix.address);
  if (::ioctl(fd.get(), SIOCSIFADDR, &ifr) != 0)
    return ioctlError("cannot set the address of", ifname);
  // Address, netmask and broadcast are set in that order, and an error stops midway with the
  // earlier settings left in place.
  ifr = request(ifname);
  putAddress(ifr.ifr_netmask, prefix.netmask());
  if (::ioctl(fd.get(), SIOCSIFNETMASK, &ifr) != 0)
    return ioctlError("cannot set the netmask of", ifname);
  ifr = request(ifname);
  putAddress(ifr.ifr_broadaddr, prefix.broadcast());
  if (::ioctl(fd.get(), SIOCSIFBRDADDR, &ifr) != 0)
    return ioctlError("cannot set the broadcast address of", ifname);
  return "";
}

std::string clearIpv4Address(const std::string& ifname) {
  if (!validName(ifname)) return "bad interface name";
  // An interface that has no address is not an error, and the ioctl is skipped.
  if (!ipv4Address(ifname)) return "";
  UniqueFd fd = inetSocket();
  struct ifreq ifr = request(ifname);
  putAddress(ifr.ifr_addr, 0);
  if (!fd.valid() || ::ioctl(fd.get(), SIOCSIFADDR, &ifr) != 0)
    return ioctlError("cannot clear the address of", ifname);
  return "";
}

namespace {

std::string changeHostRoute(unsigned long request, uint32_t destination,
                            const std::string& ifname) {
  if (!validName(ifname)) return "bad interface name";
  UniqueFd fd = inetSocket();
  if (!fd.valid()) return std::string("socket: ") + strerror(errno);
  struct rtentry rt {};
  putAddress(rt.rt_dst, destination);
  putAddress(rt.rt_genmask, 0xffffffffu);
  putAddress(rt.rt_gateway, 0);
  // RTF_HOST with a /32 genmask and no gateway makes the route lead to that single address
  // directly on the device.
  rt.rt_flags = RTF_UP | RTF_HOST;
  char dev[IFNAMSIZ] = {};
  std::strncpy(dev, ifname.c_str(), IFNAMSIZ - 1);
  // rt_dev points at a local buffer that is only needed until the ioctl returns.
  rt.rt_dev = dev;
  if (::ioctl(fd.get(), request, &rt) == 0) return "";
  // errno is saved before the message is built, because string work and strerror may change it,
  // and it is restored for the caller.
  const int saved = errno;  // callers look at it (ENETDOWN: try again later)
  std::string err = std::string(request == SIOCADDRT ? "cannot add" : "cannot delete") +
                    " the route to " + ipv4Text(destination) + " via " + ifname + ": " +
                    strerror(saved);
  errno = saved;
  return err;
}

}  // namespace

bool hasHostRoute(uint32_t destination, const std::string& ifname) {
  std::string table;
  bool truncated = false;
  if (!readFileLimited("/proc/net/route", 256 * 1024, table, truncated).empty()) return false;
  // Iface Destination Gateway Flags ... Mask ...; addresses in hex, network order as read.
  char want[16];
  std::snprintf(want, sizeof want, "%08X", htonl(destination));
  // Parsing starts after the first newline, which skips the header line.
  size_t pos = table.find('\n');
  while (pos != std::string::npos && pos + 1 < table.size()) {
    const size_t end = table.find('\n', pos + 1);
    const std::string line =
        table.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end;
    char iface[IFNAMSIZ + 1] = {}, dst[16] = {}, mask[16] = {};
    unsigned gw = 0, flags = 0, refcnt = 0, use = 0, metric = 0;
    // The first line's 11 columns: name, destination, gateway, flags,
    // refcount, use, metric, mask, mtu, window, irtt.
    if (std::sscanf(line.c_str(), "%16s %15s %x %x %u %u %u %15s", iface, dst, &gw, &flags, &refcnt,
                    &use, &metric, mask) != 8)
      continue;
    // A match needs the interface, the destination and an all-ones mask, which is the shape
    // changeHostRoute adds.
    if (ifname == iface && std::strcmp(dst, want) == 0 && std::strcmp(mask, "FFFFFFFF") == 0)
      return true;
  }
  return false;
}

std::string addHostRoute(uint32_t destination, const std::string& ifname) {
  return changeHostRoute(SIOCADDRT, destination, ifname);
}

std::string deleteHostRoute(uint32_t destination, const std::string& ifname) {
  return changeHostRoute(SIOCDELRT, destination, ifname);
}

}  // namespace corvel_app
