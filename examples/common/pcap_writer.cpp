/*
 * Turns captured link-layer frames into a classic pcap file. open writes the pcapFileHeader for
 * the chosen link type, and each write adds a pcapRecordHeader in front of the frame bytes,
 * trimmed by frameLength and snaplen. One mutex guards the descriptor, path, link type, snaplen
 * and frame count, so every method may be called from any thread. write needs a successful open
 * first.
 */
#include "common/pcap_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace corvel_app {

namespace {

// Linux ARPHRD_* numbers; any value other than the three 802.11 ones maps to Ethernet.
constexpr int kArphrdEther = 1;
constexpr int kArphrdIeee80211 = 801;
constexpr int kArphrdIeee80211Prism = 802;
constexpr int kArphrdIeee80211Radiotap = 803;

// Low byte first, so 0xa1b2c3d4 is stored as d4 c3 b2 a1.
void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

uint32_t linktypeForHardwareType(int arphrd) {
  switch (arphrd) {
    case kArphrdIeee80211:
      return kLinktypeIeee80211;
    case kArphrdIeee80211Prism:
      return kLinktypePrism;
    case kArphrdIeee80211Radiotap:
      return kLinktypeRadiotap;
    case kArphrdEther:
    default:
      return kLinktypeEthernet;
  }
}

size_t frameLength(const uint8_t* buf, size_t len, uint32_t linktype) {
  if (linktype != kLinktypeEthernet || len < 14) return len;
  size_t l2 = 14;
  uint16_t type = be16(buf + 12);
  // Only one 802.1Q or 802.1ad tag is stepped over, moving the EtherType and the payload 4 bytes
  // further on.
  if (type == 0x8100 || type == 0x88a8) {  // one VLAN tag
    if (len < 18) return len;
    type = be16(buf + 16);
    l2 = 18;
  }
  size_t total = 0;
  // An EtherType field of 1500 or less is an 802.3 length: a value of 46 gives 14 + 46 = 60.
  if (type <= 1500) {
    total = l2 + type;  // 802.3 length field
  } else if (type == 0x0800 && len >= l2 + 20) {
    const uint16_t ipLen = be16(buf + l2 + 2);
    if ((buf[l2] >> 4) != 4 || ipLen < 20) return len;
    total = l2 + ipLen;
  } else if (type == 0x86dd && len >= l2 + 40) {
    if ((buf[l2] >> 4) != 6) return len;
    // The IPv6 payload length leaves out the 40-byte fixed header, hence the added 40.
    total = l2 + 40 + be16(buf + l2 + 4);
  } else if (type == 0x0806 && len >= l2 + 8) {
    // ARP has 8 fixed bytes plus two hardware and two protocol addresses; Ethernet/IPv4 (6 and 4)
    // gives 8 + 20 = 28.
    total = l2 + 8 + 2 * (static_cast<size_t>(buf[l2 + 4]) + buf[l2 + 5]);
  } else {
    return len;
  }
  return total;
}

std::vector<uint8_t> pcapFileHeader(uint32_t linktype, uint32_t snaplen) {
  std::vector<uint8_t> h;
  h.reserve(24);
  putLe32(h, 0xa1b2c3d4);  // microsecond timestamps
  putLe16(h, 2);
  putLe16(h, 4);
  putLe32(h, 0);  // thiszone
  putLe32(h, 0);  // sigfigs
  putLe32(h, snaplen);
  putLe32(h, linktype);
  return h;
}

std::vector<uint8_t> pcapRecordHeader(const struct timeval& ts, uint32_t captured,
                                      uint32_t original) {
  std::vector<uint8_t> h;
  h.reserve(16);
  putLe32(h, static_cast<uint32_t>(ts.tv_sec));
  putLe32(h, static_cast<uint32_t>(ts.tv_usec));
  putLe32(h, captured);
  putLe32(h, original);
  return h;
}

std::string PcapWriter::open(const std::string& path, uint32_t linktype, uint32_t snaplen) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed open leaves any file already open, with its path and frame count, unchanged, because
  // fd_ is replaced only after the header is written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return "cannot create " + path + ": " + strerror(errno);
  const auto header = pcapFileHeader(linktype, snaplen);
  if (::write(fd.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()))
    return "cannot write " + path + ": " + strerror(errno);
  fd_ = std::move(fd);
  path_ = path;
  linktype_ = linktype;
  snaplen_ = snaplen;
  frames_ = 0;
  return "";
}

bool PcapWriter::write(const uint8_t* frame, size_t len, const struct timeval& ts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_.valid() || frame == nullptr) return false;
  const size_t real = frameLength(frame, len, linktype_);
  // real can exceed len when the buffer cut the frame, and snaplen caps the result further. With
  // real 1514, len 1500 and snaplen 256, 256 bytes are kept while the record still reports 1514.
  const uint32_t kept = static_cast<uint32_t>(std::min({real, len, size_t{snaplen_}}));
  std::vector<uint8_t> record = pcapRecordHeader(ts, kept, static_cast<uint32_t>(real));
  record.insert(record.end(), frame, frame + kept);
  // EINTR is retried. Any other failure or a short write closes the file, so every later write
  // returns false until the next open.
  ssize_t w;
  do {
    w = ::write(fd_.get(), record.data(), record.size());
  } while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(record.size())) {
    fd_.reset();
    return false;
  }
  ++frames_;
  return true;
}

uint64_t PcapWriter::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  fd_.reset();
  return frames_;
}

bool PcapWriter::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_.valid();
}

std::string PcapWriter::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

uint64_t PcapWriter::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

}  // namespace corvel_app
