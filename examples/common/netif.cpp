#include "common/netif.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/file_util.h"
#include "common/unique_fd.h"

namespace corvel_app {

namespace {

bool validName(const std::string& ifname) {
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
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    return ifr;
}

void putAddress(struct sockaddr& sa, uint32_t address) {
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    std::memcpy(&sa, &sin, sizeof sin);
}

uint32_t getAddress(const struct sockaddr& sa) {
    struct sockaddr_in sin {};
    std::memcpy(&sin, &sa, sizeof sin);
    return ntohl(sin.sin_addr.s_addr);
}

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
    if (v == "1") return 1;
    if (v == "0") return 0;
    return -1;
}

int hardwareType(const std::string& ifname) {
    const std::string v = sysfsValue(ifname, "type");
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
    if (::ioctl(fd.get(), SIOCSIFADDR, &ifr) != 0) return ioctlError("cannot set the address of", ifname);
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
    if (!ipv4Address(ifname)) return "";
    UniqueFd fd = inetSocket();
    struct ifreq ifr = request(ifname);
    putAddress(ifr.ifr_addr, 0);
    if (!fd.valid() || ::ioctl(fd.get(), SIOCSIFADDR, &ifr) != 0)
        return ioctlError("cannot clear the address of", ifname);
    return "";
}

}  // namespace corvel_app
