// Classic pcap files (the format every capture tool reads) for the frames
// that smart link hands to the application.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace corvel_app {

constexpr uint32_t kLinktypeEthernet = 1;
constexpr uint32_t kLinktypeIeee80211 = 105;
constexpr uint32_t kLinktypePrism = 119;
constexpr uint32_t kLinktypeRadiotap = 127;

// pcap link type for an interface's ARPHRD_* hardware type (as in
// /sys/class/net/<if>/type); Ethernet for anything unknown.
uint32_t linktypeForHardwareType(int arphrd);

// The real length of the frame at the start of `buf`, when its headers tell
// it: Ethernet frames carrying IPv4, IPv6, ARP or an 802.3 length field.
// The capture loop delivers a fixed-size, zero-padded buffer, and this
// recovers the frame from it. May exceed `len` when the frame was cut by the
// capture buffer. Returns `len` when the length cannot be told.
size_t frameLength(const uint8_t* buf, size_t len, uint32_t linktype);

// 24-byte file header and 16-byte record header, little-endian.
std::vector<uint8_t> pcapFileHeader(uint32_t linktype, uint32_t snaplen);
std::vector<uint8_t> pcapRecordHeader(const struct timeval& ts, uint32_t captured,
                                      uint32_t original);

// Thread-safe writer: open/close from the control thread, frames from the
// capture thread. Each frame goes out in one write, so a file being read
// while the capture runs holds whole records.
class PcapWriter {
 public:
  // Creates (truncates) the file, 0600, refusing to follow a symlink.
  std::string open(const std::string& path, uint32_t linktype, uint32_t snaplen);
  // Writes one frame (only its real length when known); false when
  // no file is open or the write failed (the file is then closed).
  bool write(const uint8_t* frame, size_t len, const struct timeval& ts);
  // Closes the file; returns the number of frames written to it.
  uint64_t close();

  bool isOpen() const;
  std::string path() const;
  uint64_t frames() const;

 private:
  mutable std::mutex mutex_;
  UniqueFd fd_;
  std::string path_;
  uint32_t linktype_ = kLinktypeEthernet;
  uint32_t snaplen_ = 0;
  uint64_t frames_ = 0;
};

}  // namespace corvel_app
