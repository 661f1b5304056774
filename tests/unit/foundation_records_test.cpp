/*
 * Checks the fixed-size wire records. Each Encode function writes fields at fixed offsets, with
 * multi-byte integers low byte first, and each Decode gives the same values back. The tests also
 * cover the configuration image and its slot limit, node announcements shorter than full size, and
 * the text form of MAC addresses in both directions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/records.h"

namespace {

// A WifiCfg takes 80 bytes: the MAC at 64, a zero byte at 70 even though reserved[0] was set,
// channel at 72 and kind at 76.
TEST(Records, MultiByteFieldsAreLittleEndian) {
  WifiCfg cfg{};
  std::memcpy(cfg.ssid, "router", 6);
  const unsigned char mac[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
  std::memcpy(cfg.mac, mac, 6);
  cfg.reserved[0] = 0x77;  // padding goes out as zero
  cfg.channel = 0x01020304;
  cfg.kind = -2;
  unsigned char out[80];
  EncodeWifiCfg(cfg, out);
  EXPECT_EQ(0, std::memcmp(out + 64, mac, 6));
  EXPECT_EQ(out[70], 0);
  // 0x01020304 written low byte first is 04 03 02 01, and -2 as a 32-bit two's complement value is
  // FFFFFFFE, so it is written FE FF FF FF.
  const unsigned char channel[4] = {0x04, 0x03, 0x02, 0x01}, kind[4] = {0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(out + 72, channel, 4));
  EXPECT_EQ(0, std::memcmp(out + 76, kind, 4));
  const WifiCfg back = DecodeWifiCfg(out);
  EXPECT_EQ(back.channel, cfg.channel);
  EXPECT_EQ(back.kind, -2);
  EXPECT_STREQ(back.ssid, "router");

  _Wifi_Recv_Info info{};
  info.channel = 36;
  info.rssi = -45;
  info.qual = 0x0A0B0C0D;
  info.noise = 0x99;
  std::memcpy(info.bssid, mac, 6);
  std::strcpy(info.userData, "QUJD");
  unsigned char raw[308];
  EncodeRecvInfo(info, raw);
  EXPECT_EQ(raw[32], 36);
  EXPECT_EQ(raw[36], 0xD3);  // -45, low byte first
  // The 0xFF at 39 shows that rssi fills the four sign-extended bytes from 36 to 39.
  EXPECT_EQ(raw[39], 0xFF);
  EXPECT_EQ(raw[40], 0x0D);
  EXPECT_EQ(raw[44], 0x99);
  EXPECT_EQ(0, std::memcmp(raw + 45, mac, 6));
  // The comparison covers five bytes so that the terminating zero is checked as well.
  EXPECT_EQ(0, std::memcmp(raw + 51, "QUJD", 5));
  const _Wifi_Recv_Info infoBack = DecodeRecvInfo(raw);
  EXPECT_EQ(infoBack.rssi, -45);
  EXPECT_EQ(infoBack.qual, info.qual);
  EXPECT_STREQ(infoBack.userData, "QUJD");

  ScanRequest req{};
  req.mode = 1;
  req.channel = 0x0126;
  std::memcpy(req.macs[13], mac, 6);
  unsigned char sreq[340];
  EncodeScanRequest(req, sreq);
  EXPECT_EQ(sreq[0], 1);
  // channel takes two bytes at 34, so 0x0126 is written as 0x26 then 0x01.
  EXPECT_EQ(sreq[34], 0x26);
  EXPECT_EQ(sreq[35], 0x01);
  // The six-byte address rows start at 36, so row 13 starts at 36 + 13 * 6 = 114.
  EXPECT_EQ(0, std::memcmp(sreq + 36 + 13 * 6, mac, 6));
  EXPECT_EQ(DecodeScanRequest(sreq).channel, 0x0126);
}

// The image holds a 4-byte address, a 4-byte count, then 14 slots of 80 bytes from offset 8: 8 +
// 14 * 80 = 1128 bytes, with slot 0's MAC at 8 + 64.
TEST(Records, CfgImageRefusesCountsAbove14) {
  WifiCfg slots[14] = {};
  slots[0].mac[0] = 0x42;
  unsigned char img[1128];
  EncodeCfgImage(0xAABBCCDD, 1, slots, img);
  EXPECT_EQ(img[0], 0xDD);
  EXPECT_EQ(img[4], 1);
  EXPECT_EQ(img[8 + 64], 0x42);
  uint32_t addr = 0, count = 0;
  WifiCfg back[14];
  ASSERT_TRUE(DecodeCfgImage(img, &addr, &count, back));
  EXPECT_EQ(addr, 0xAABBCCDDu);
  EXPECT_EQ(count, 1u);
  img[4] = 15;
  EXPECT_FALSE(DecodeCfgImage(img, &addr, &count, back));
  // A count of 15 is refused, but the count output already holds it.
  EXPECT_EQ(count, 15u);
}

TEST(Records, ShortAnnouncementReadsZeroFields) {
  NodeAnnounce msg{};
  std::memcpy(msg.tag, kNodeAnnounceTag, 5);
  const unsigned char mac[6] = {1, 2, 3, 4, 5, 6}, parent[6] = {7, 8, 9, 10, 11, 12};
  std::memcpy(msg.mac, mac, 6);
  std::memcpy(msg.parent, parent, 6);
  msg.mode = 1;
  unsigned char wire[18];
  EncodeNodeAnnounce(msg, wire);
  EXPECT_EQ(0, std::memcmp(wire, "velmo\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x01", 18));

  const struct {
    size_t len;
    unsigned char parent0, parent5, mode;
  } cases[] = {{18, 7, 12, 1}, {13, 7, 0, 0}, {11, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const NodeAnnounce got = DecodeNodeAnnounce(wire, c.len);
    EXPECT_EQ(0, std::memcmp(got.tag, "velmo", 5));
    EXPECT_EQ(0, std::memcmp(got.mac, mac, 6));
    EXPECT_EQ(got.parent[0], c.parent0);
    EXPECT_EQ(got.parent[5], c.parent5);
    EXPECT_EQ(got.mode, c.mode);
  }
}

TEST(Records, MacTextBothWays) {
  const unsigned char mac[6] = {0x00, 0x1A, 0x2b, 0xC3, 0x04, 0xFF};
  EXPECT_EQ(MacText(mac), "00:1A:2B:C3:04:FF");
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"00:1A:2B:C3:04:FF", true},
      {" 0:1A:2B:C3: 4:FF", true},
      {"00:1a:2b:c3:04:ff\n", true},
      {"00:1A:2B:C3:04", false},
      {"00-1A-2B-C3-04-FF", false},
      {"0G:1A:2B:C3:04:FF", false},
      {"", false},
  };
  // Accepted rows include a single digit padded with a space, lower case and a trailing newline.
  // Refused rows include five groups, dashes, a non-hex digit and empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[6] = {};
    EXPECT_EQ(ParseMacText(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(0, std::memcmp(out, mac, 6));
    }
  }
}

}  // namespace
