/*
 * These tests check the capture writer. frameLength reads a frame's real length from its Ethernet,
 * VLAN, IPv4, IPv6, ARP or 802.3 headers inside a zero-padded 1024-byte buffer, and falls back to
 * the whole buffer when the headers give no answer. linktypeForHardwareType chooses the file's
 * link type from an interface hardware type. PcapWriter writes a file header on open and one
 * record per write, stops accepting writes after close, and close reports how many records it
 * wrote.
 */
#include "common/pcap_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "temp_dir.h"

namespace corvel_app {
namespace {

// A frame as the capture loop hands it over: zero-padded to 1024 bytes.
std::vector<uint8_t> padded(std::vector<uint8_t> frame) {
  // resize both pads with zeros and cuts longer frames down to 1024 bytes, so the header length
  // can exceed the buffer.
  frame.resize(1024, 0);
  return frame;
}

std::vector<uint8_t> ethernet(uint16_t type, std::vector<uint8_t> payload) {
  // A 14-byte Ethernet header: the all-0xff destination, a fixed source and the type, high byte
  // first.
  std::vector<uint8_t> f = {0xff,
                            0xff,
                            0xff,
                            0xff,
                            0xff,
                            0xff,
                            0x02,
                            0,
                            0,
                            0,
                            0,
                            1,
                            static_cast<uint8_t>(type >> 8),
                            static_cast<uint8_t>(type)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// An IPv4 packet of `totalLength` bytes (header and zero payload).
std::vector<uint8_t> ipv4(uint16_t totalLength) {
  // 0x45 is version 4 with a 20-byte header. Bytes 2 and 3 hold the total length, high byte first.
  std::vector<uint8_t> ip(totalLength, 0);
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(totalLength >> 8);
  ip[3] = static_cast<uint8_t>(totalLength);
  return ip;
}

TEST(ExamplePcap, FrameLengthFromTheHeaders) {
  std::vector<uint8_t> ipv6(40, 0);
  ipv6[0] = 0x60;
  // The IPv6 payload length sits in bytes 4-5, so this gives 40 + 8 payload bytes that the zero
  // padding provides.
  ipv6[5] = 8;  // payload length
  std::vector<uint8_t> arp = {0, 1, 8, 0, 6, 4, 0, 1};
  // The expected lengths are 14 + 46 = 60 for IPv4 and 14 + 4 tag + 28 = 46 behind a VLAN tag.
  // IPv6 gives 14 + 40 + 8 = 62 and ARP gives 14 + 8 + 2*6 + 2*4 = 42. An 802.3 length field of
  // 100 gives 114. An IPv4 header claiming 1500 gives 1514 even though the buffer holds only 1024.
  // An unknown type, a wrong IP version or 802.11 framing each give the whole 1024.
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    uint32_t linktype;
    size_t expected;
  } cases[] = {
      {"IPv4", ethernet(0x0800, ipv4(46)), kLinktypeEthernet, 60},
      {"IPv4 behind a VLAN tag",
       [] {
         auto f = ethernet(0x8100, {0, 5, 0x08, 0x00});
         auto ip = ipv4(28);
         f.insert(f.end(), ip.begin(), ip.end());
         return f;
       }(),
       kLinktypeEthernet, 46},
      {"IPv6", ethernet(0x86dd, ipv6), kLinktypeEthernet, 62},
      {"ARP", ethernet(0x0806, arp), kLinktypeEthernet, 42},
      {"802.3 length field", ethernet(100, {}), kLinktypeEthernet, 114},
      {"cut by the buffer: the header's length", ethernet(0x0800, ipv4(1500)), kLinktypeEthernet,
       1514},
      {"unknown ethertype", ethernet(0x88b5, {1, 2, 3}), kLinktypeEthernet, 1024},
      {"IPv4 type, wrong version", ethernet(0x0800, std::vector<uint8_t>(20, 0x65)),
       kLinktypeEthernet, 1024},
      {"802.11", ethernet(0x0800, ipv4(46)), kLinktypeIeee80211, 1024},
  };
  for (const auto& c : cases) {
    const auto buf = padded(c.frame);
    EXPECT_EQ(frameLength(buf.data(), buf.size(), c.linktype), c.expected) << c.name;
  }
}

TEST(ExamplePcap, LinktypeFollowsTheInterfaceType) {
  EXPECT_EQ(linktypeForHardwareType(1), kLinktypeEthernet);
  EXPECT_EQ(linktypeForHardwareType(801), kLinktypeIeee80211);
  EXPECT_EQ(linktypeForHardwareType(803), kLinktypeRadiotap);
  // A hardware type with no mapping falls back to Ethernet.
  EXPECT_EQ(linktypeForHardwareType(772), kLinktypeEthernet);  // unknown: Ethernet
}

TEST(ExamplePcap, FileHoldsHeaderAndOneRecordPerFrame) {
  test::TempDir dir;
  PcapWriter writer;
  ASSERT_EQ(writer.open(dir.file("c.pcap"), kLinktypeEthernet, 1024), "");
  const auto frame = ethernet(0x0800, ipv4(46));
  const auto buf = padded(frame);
  // The record must hold these seconds and microseconds as given, low byte first, followed by 60
  // as both captured and original length.
  ASSERT_TRUE(writer.write(buf.data(), buf.size(), timeval{0x01020304, 0x0a0b0c}));
  // Its type bytes are 0xabab, which is unknown, so the whole 1024 bytes are recorded.
  const std::vector<uint8_t> other(1024, 0xab);  // length unknown: all of it
  ASSERT_TRUE(writer.write(other.data(), other.size(), timeval{5, 6}));
  EXPECT_EQ(writer.close(), 2u);
  // write returns false once the writer is closed.
  EXPECT_FALSE(writer.write(buf.data(), buf.size(), timeval{}));  // closed

  std::ifstream in(dir.file("c.pcap"), std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  const std::vector<uint8_t> header = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                       0,    0,    0,    0,    0, 4, 0, 0, 1, 0, 0, 0};
  const std::vector<uint8_t> record = {4, 3, 2, 1, 0x0c, 0x0b, 0x0a, 0, 60, 0, 0, 0, 60, 0, 0, 0};
  // The file is 24 header bytes, then 16 + 60 for the first record and 16 + 1024 for the second:
  // 1140 in all.
  ASSERT_EQ(file.size(), 24u + 16 + 60 + 16 + 1024);
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 24), header);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 24, file.begin() + 40), record);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 40, file.begin() + 100), frame);
  // The second record starts at byte 100; its captured length at offset 8 is 1024, stored low byte
  // first as 00 04.
  EXPECT_EQ(file[100 + 8], 0x00);  // second record: 1024 captured
  EXPECT_EQ(file[100 + 9], 0x04);
}

}  // namespace
}  // namespace corvel_app
