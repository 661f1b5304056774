// emu_probe: a small client run inside emulated nodes by the emulator tests.
// It reaches the emulated driver the way the library does (private ioctls
// whose data pointer is the caller's own buffer) and offers the socket
// probes the scenario needs (ethtool link, UDP broadcast, raw capture).
#include <arpa/inet.h>
#include <iwlib.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each scan entry that recv_msg returns takes 308 bytes, and the reply buffer holds 14 of them;
// cmdScan walks exactly these offsets.
constexpr size_t kEntrySize = 308;
constexpr size_t kEntries = 14;

// Prints the failing step with errno's text and returns 1, so a command can end with return
// fail(...) as its exit status.
int fail(const char* what) {
  std::fprintf(stderr, "emu_probe: %s: %s\n", what, std::strerror(errno));
  return 1;
}

struct Priv {
  int sock = -1;
  std::vector<iw_priv_args> list;
};

// iw_get_priv_info allocates the table with malloc; the entries are copied into the vector and the
// allocation is freed. Returns false when no socket opens or the interface lists no private
// commands.
bool loadPriv(Priv* p, const char* ifname) {
  p->sock = iw_sockets_open();
  if (p->sock < 0) return false;
  iw_priv_args* args = nullptr;
  int n = iw_get_priv_info(p->sock, ifname, &args);
  if (n <= 0) return false;
  p->list.assign(args, args + n);
  std::free(args);
  return true;
}

const iw_priv_args* lookup(const Priv& p, const char* name) {
  for (const auto& a : p.list)
    if (std::strcmp(a.name, name) == 0) return &a;
  return nullptr;
}

// Issues a private command with the data pointer set to `buf` (the third
// placement case of iwpriv).
int issue(const Priv& p, const char* ifname, const char* name, void* buf, uint16_t length) {
  const iw_priv_args* a = lookup(p, name);
  if (!a) {
    std::fprintf(stderr, "emu_probe: no private command %s\n", name);
    return -1;
  }
  // wrq is zeroed, so copying at most IFNAMSIZ-1 bytes keeps the interface name terminated.
  iwreq wrq{};
  std::strncpy(wrq.ifr_name, ifname, IFNAMSIZ - 1);
  wrq.u.data.pointer = buf;
  wrq.u.data.length = length;
  return ioctl(p.sock, a->cmd, &wrq);
}

// Each hex field is truncated to 8 bits, so a field written as 1ff gives 0xff.
bool parseMac(const char* s, uint8_t* m) {
  unsigned v[6];
  if (std::sscanf(s, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return false;
  for (int i = 0; i < 6; ++i) m[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// b[3] is widened to unsigned before the 24-bit shift, so a high byte of 0x80 or more does not
// overflow int. Example: the bytes bb ff ff ff give -69.
int32_t le32(const uint8_t* b) {
  return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// listing IF: the private-command list, after checking the short-buffer rule.
int cmdListing(const char* ifname) {
  // Asks for the list with room for only one entry. Wireless extensions then fail with E2BIG and
  // put the needed entry count in wrq.u.data.length; the scenario expects 11.
  int s = iw_sockets_open();
  iw_priv_args one[1];
  iwreq wrq{};
  std::strncpy(wrq.ifr_name, ifname, IFNAMSIZ - 1);
  wrq.u.data.pointer = one;
  wrq.u.data.length = 1;
  int rc = ioctl(s, SIOCGIWPRIV, &wrq);
  std::printf("SHORT rc=%d errno=%s needed=%d\n", rc, rc < 0 && errno == E2BIG ? "E2BIG" : "other",
              wrq.u.data.length);
  Priv p;
  if (!loadPriv(&p, ifname)) return fail("listing");
  for (const auto& a : p.list)
    std::printf("PRIV %s %04X %04X %04X\n", a.name, a.cmd, a.set_args, a.get_args);
  return 0;
}

// scan CH [MAC...]: send_msg with a ScanRequest (339 bytes), then recv_msg
// into our own 14-entry buffer.
int cmdScan(int argc, char** argv) {
  Priv p;
  if (argc < 1 || !loadPriv(&p, "wlan0")) return fail("scan setup");
  // Layout as filled here: byte 0 is 1, and the channel is a little-endian 16-bit value at bytes
  // 34 and 35. Up to 14 BSSIDs of 6 bytes each follow from byte 36, and any MACs past the 14th are
  // ignored. 339 bytes are sent.
  uint8_t req[340] = {};
  req[0] = 1;
  int ch = std::atoi(argv[0]);
  req[34] = static_cast<uint8_t>(ch);
  req[35] = static_cast<uint8_t>(ch >> 8);
  for (int i = 1; i < argc && i <= 14; ++i)
    if (!parseMac(argv[i], req + 36 + 6 * (i - 1))) return fail("bad mac");
  if (issue(p, "wlan0", "send_msg", req, 339) < 0) return fail("send_msg");
  std::vector<uint8_t> reply(kEntrySize * kEntries, 0);
  // recv_msg is issued with length 0 and the entries land in the caller's buffer, so reply must
  // already be sized for all 14 entries.
  if (issue(p, "wlan0", "recv_msg", reply.data(), 0) < 0) return fail("recv_msg");
  for (size_t i = 0; i < kEntries; ++i) {
    const uint8_t* e = reply.data() + i * kEntrySize;
    // A slot whose BSSID (bytes 45 to 50) is all zero is unused and is skipped.
    bool empty = true;
    for (int j = 0; j < 6; ++j) empty = empty && e[45 + j] == 0;
    if (empty) continue;
    // The SSID (32 bytes) and the user data (257 bytes) each get an extra zero byte, so they print
    // as strings even when full; an empty one prints as -. Byte 32 and the signed byte 36 go
    // between them, giving lines like ENTRY <bssid> 6 -69 nodeA <payload>.
    char ssid[33] = {};
    std::memcpy(ssid, e, 32);
    char ud[258] = {};
    std::memcpy(ud, e + 51, 257);
    std::printf("ENTRY %02x:%02x:%02x:%02x:%02x:%02x %d %d %s %s\n", e[45], e[46], e[47], e[48],
                e[49], e[50], e[32], static_cast<int8_t>(e[36]), ssid[0] ? ssid : "-",
                ud[0] ? ud : "-");
  }
  return 0;
}

int cmdRssi() {
  Priv p;
  if (!loadPriv(&p, "wlan0")) return fail("rssi setup");
  // The sub-command name sits in the buffer as a NUL-terminated string (9 bytes with the zero),
  // and the reply is then read from the same buffer.
  uint8_t buf[264] = {};
  std::memcpy(buf, "get_rssi", 8);
  if (issue(p, "wlan0", "common", buf, 9) < 0) return fail("common");
  std::printf("AP %d\n", le32(buf + 4));
  // From byte 8 come 14 records of 12 bytes each: a 32-bit value first, then the MAC at record
  // bytes 4 to 9. Records whose value is zero are skipped.
  for (int i = 0; i < 14; ++i) {
    const uint8_t* e = buf + 8 + 12 * i;
    if (!le32(e)) continue;
    std::printf("STA %02x:%02x:%02x:%02x:%02x:%02x %d\n", e[4], e[5], e[6], e[7], e[8], e[9],
                le32(e));
  }
  return 0;
}

int cmdInt(const char* name) {
  Priv p;
  if (!loadPriv(&p, "wlan0")) return fail("setup");
  // Serves get_state and get_tp_rate, whose reply is a single 32-bit integer written into v.
  int32_t v = 0;
  if (issue(p, "wlan0", name, &v, 0) < 0) return fail(name);
  std::printf("%s %d\n", name, v);
  return 0;
}

int cmdBestChannel(int last) {
  Priv p;
  if (!loadPriv(&p, "wlan0")) return fail("setup");
  // Byte 0 is set to 1 and byte 1 carries LAST; the whole 224-byte buffer is passed, and the
  // answer is read back from byte 220.
  uint8_t buf[224] = {};
  buf[0] = 1;
  buf[1] = static_cast<uint8_t>(last);
  if (issue(p, "wlan0", "best_ch_scan", buf, 224) < 0) return fail("best_ch_scan");
  std::printf("BEST %d\n", buf[220]);
  return 0;
}

int cmdGlink(const char* ifname) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ethtool_value ev{};
  // ETHTOOL_GLINK sets ev.data to 1 while the interface has a carrier and to 0 otherwise, so a cut
  // cable prints LINK 0.
  ev.cmd = ETHTOOL_GLINK;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&ev);
  if (ioctl(s, SIOCETHTOOL, &ifr) < 0) return fail("SIOCETHTOOL");
  std::printf("LINK %u\n", ev.data);
  return 0;
}

int cmdUdpListen(int port, int ms) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return fail("bind");
  // READY is flushed at once because stdout into a pipe is block-buffered. Background::waitReady
  // blocks on this line, so the sender starts only after the bind.
  std::printf("READY\n");
  std::fflush(stdout);
  pollfd pfd{s, POLLIN, 0};
  // Waits at most ms milliseconds for one datagram; if none arrives it prints TIMEOUT and exits 1.
  if (poll(&pfd, 1, ms) <= 0) {
    std::printf("TIMEOUT\n");
    return 1;
  }
  char buf[1500] = {};
  // One byte less than the buffer is read and the length bounds the print, so a failed recv prints
  // an empty GOT line.
  ssize_t n = recv(s, buf, sizeof buf - 1, 0);
  std::printf("GOT %.*s\n", static_cast<int>(n < 0 ? 0 : n), buf);
  return 0;
}

int cmdUdpBroadcast(const char* ifname, int port, const char* text) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, ifname, static_cast<socklen_t>(std::strlen(ifname)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (sendto(s, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
    return fail("sendto");
  return 0;
}

int cmdCapture(const char* ifname, int ms) {
  // ETH_P_ALL receives every protocol; binding to the interface index limits the capture to
  // ifname.
  int s = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (s < 0) return fail("socket");
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (bind(s, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) return fail("bind");
  std::printf("READY\n");
  std::fflush(stdout);
  // Each pass restarts the ms timeout. Only the first frame received from outside is printed as
  // hex, and then the probe exits 0.
  for (;;) {
    pollfd pfd{s, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0) {
      std::printf("TIMEOUT\n");
      return 1;
    }
    uint8_t buf[2048];
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // Frames this host sends itself and empty reads are skipped without ending the wait.
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    std::printf("FRAME ");
    for (ssize_t i = 0; i < n; ++i) std::printf("%02x", buf[i]);
    std::printf("\n");
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: emu_probe listing IF | scan CH [MAC...] | rssi | state | rate | bestch LAST |\n"
        "       glink IF | udp-listen PORT MS | udp-bcast IF PORT TEXT | capture IF MS\n");
    return 2;
  }
  // A known command with the wrong argument count falls through to return 2, the same code as the
  // usage error. scan gets argv shifted, so its argv[0] is the channel.
  std::string c = argv[1];
  if (c == "listing" && argc == 3) return cmdListing(argv[2]);
  if (c == "scan" && argc >= 3) return cmdScan(argc - 2, argv + 2);
  if (c == "rssi") return cmdRssi();
  if (c == "state") return cmdInt("get_state");
  if (c == "rate") return cmdInt("get_tp_rate");
  if (c == "bestch" && argc == 3) return cmdBestChannel(std::atoi(argv[2]));
  if (c == "glink" && argc == 3) return cmdGlink(argv[2]);
  if (c == "udp-listen" && argc == 4) return cmdUdpListen(std::atoi(argv[2]), std::atoi(argv[3]));
  if (c == "udp-bcast" && argc == 5) return cmdUdpBroadcast(argv[2], std::atoi(argv[3]), argv[4]);
  if (c == "capture" && argc == 4) return cmdCapture(argv[2], std::atoi(argv[3]));
  return 2;
}
