/*
 * Converts between dotted IPv4 text and host-order integers with inet_ntop and inet_pton, parses
 * an optional "/N" prefix length, and derives a link-local address from a MAC.
 */
#include "common/ipv4.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace corvel_app {

std::string ipv4Text(uint32_t address) {
  struct in_addr a {};
  a.s_addr = htonl(address);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string Ipv4Prefix::text() const { return ipv4Text(address) + "/" + std::to_string(length); }

std::optional<uint32_t> parseIpv4(const std::string& text) {
  struct in_addr a {};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::optional<Ipv4Prefix> parseIpv4Prefix(const std::string& text, int defaultLength) {
  const auto slash = text.find('/');
  // With no slash, substr(0, npos) is the whole text.
  auto address = parseIpv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  int length = defaultLength;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    length = std::atoi(digits.c_str());
  }
  // When "/N" is absent and the default of -1 is used, parsing fails here, so a length has to come
  // from the caller or the text.
  if (length < 0 || length > 32) return std::nullopt;
  return Ipv4Prefix{*address, length};
}

Ipv4Prefix linkLocalFromMac(const unsigned char mac[6]) {
  uint32_t h = 2166136261u;  // FNV-1a over the whole MAC
  for (int i = 0; i < 6; ++i) h = (h ^ mac[i]) * 16777619u;
  // Each octet maps 0..255 onto 1..254, which avoids 0 and 255; for example, a byte of 255 gives 1
  // + 1 = 2.
  const uint32_t third = 1 + (h >> 8 & 0xff) % 254;  // 1..254
  const uint32_t fourth = 1 + (h & 0xff) % 254;
  return Ipv4Prefix{(169u << 24) | (254u << 16) | (third << 8) | fourth, 16};
}

}  // namespace corvel_app
