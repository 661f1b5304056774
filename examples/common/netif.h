// Interface facts and IPv4 addresses, read from sysfs and set with socket
// ioctls: no process is started for any of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/ipv4.h"

namespace corvel_app {

bool interfaceExists(const std::string& ifname);
// The interface is a port of a bridge (br0 for our nodes).
bool isBridgePort(const std::string& ifname);
// 1 carrier, 0 no carrier, -1 unknown (interface down or missing).
int carrier(const std::string& ifname);
// ARPHRD_* hardware type, -1 when unknown.
int hardwareType(const std::string& ifname);
bool hardwareAddress(const std::string& ifname, unsigned char mac[6]);

std::optional<Ipv4Prefix> ipv4Address(const std::string& ifname);
// Sets address, netmask and broadcast. The interface's up/down state is
// left to the library, which brings the access point side up and down.
std::string setIpv4Address(const std::string& ifname, const Ipv4Prefix& prefix);
// Removes the interface's IPv4 address (like "ifconfig IF 0.0.0.0").
std::string clearIpv4Address(const std::string& ifname);

// Host routes in the main table (read from /proc/net/route, changed with
// SIOCADDRT/SIOCDELRT). The library announces nodes to 255.255.255.255
// without naming an interface; the kernel sends that only along a route,
// so the application points the limited broadcast at the tree.
bool hasHostRoute(uint32_t destination, const std::string& ifname);
std::string addHostRoute(uint32_t destination, const std::string& ifname);
std::string deleteHostRoute(uint32_t destination, const std::string& ifname);

}  // namespace corvel_app
