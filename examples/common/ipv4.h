// IPv4 addresses with a prefix length, as written in the settings
// ("10.77.0.1/24") and as handed to the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvel_app {

struct Ipv4Prefix {
  uint32_t address = 0;  // host byte order
  int length = 0;        // 0..32

  uint32_t netmask() const { return length == 0 ? 0 : ~uint32_t{0} << (32 - length); }
  uint32_t network() const { return address & netmask(); }
  uint32_t broadcast() const { return network() | ~netmask(); }
  bool contains(uint32_t a) const { return (a & netmask()) == network(); }
  std::string text() const;  // "10.77.0.1/24"
  bool operator==(const Ipv4Prefix& o) const { return address == o.address && length == o.length; }
};

std::string ipv4Text(uint32_t address);
std::optional<uint32_t> parseIpv4(const std::string& text);
// "A.B.C.D/N"; without "/N" the length is `defaultLength`.
std::optional<Ipv4Prefix> parseIpv4Prefix(const std::string& text, int defaultLength = -1);

// Address for a node's service access point when none is configured: the
// link-local range 169.254.1.0 - 169.254.254.255 (/16), picked by a hash of
// its MAC so that two nodes rarely collide.
Ipv4Prefix linkLocalFromMac(const unsigned char mac[6]);

}  // namespace corvel_app
