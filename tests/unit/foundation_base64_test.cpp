/*
 * Checks base64::Encode and base64::Decode against each other and against fixed expectations: the
 * length of the text, where "\r\n" breaks fall, the trailing padding, a few standard vectors, and
 * how Decode handles pads, characters outside the alphabet and text that is cut short. Each encode
 * case is decoded again and compared with its input, so both directions are covered by one table.
 * Decode adds to its out count rather than setting it, so every caller here starts the count at 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pairing/base64.h"

namespace {

// Index i gives (i*37+11) mod 256, so index 0 is 11 and index 7 is 270 mod 256 = 14; neighbouring
// bytes differ, so a group decoded into the wrong place shows up.
std::vector<unsigned char> Bytes(int n) {
  std::vector<unsigned char> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 37 + 11);
  return v;
}

// Removes the "\r\n" line breaks.
std::string Unbroken(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

struct EncodeCase {
  int len;
  size_t total;                // characters of the text
  std::vector<size_t> breaks;  // 0-based positions of each "\r\n"
  std::string tail;            // how the text ends
};

TEST(Base64Encode, LengthsLineBreaksAndPadding) {
  // A break follows every 76 characters of text, even at the very end. Tracing the rows: 57 bytes
  // are 19 groups, or 76 characters, plus a break for 78. 58 bytes are 20 groups, 80 characters,
  // plus one break for 82. 114 bytes give 152 characters and breaks at 76 and 154, the second
  // ending the text. 132 bytes give 176 characters, so no break comes after the last one.
  const EncodeCase cases[] = {
      {0, 0, {}, ""},
      {1, 4, {}, "=="},
      {2, 4, {}, "="},
      {3, 4, {}, ""},
      {57, 78, {76}, "\r\n"},
      {58, 82, {76}, "=="},
      {68, 94, {76}, "="},
      {114, 156, {76, 154}, "\r\n"},
      {132, 180, {76, 154}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const auto in = Bytes(c.len);
    const std::string text = base64::Encode(in.data(), c.len);
    ASSERT_EQ(text.size(), c.total);
    size_t found = 0;
    // ASSERT_LT stops the loop before it indexes past the expected positions when the text holds
    // extra breaks.
    for (size_t pos = text.find("\r\n"); pos != std::string::npos;
         pos = text.find("\r\n", pos + 2)) {
      ASSERT_LT(found, c.breaks.size());
      EXPECT_EQ(pos, c.breaks[found++]);
    }
    EXPECT_EQ(found, c.breaks.size());
    if (!c.tail.empty()) {
      EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail);
    }
    // A text without pad has no "=" at all; padding sits only at the end.
    const size_t pads = text.find('=') == std::string::npos ? 0 : text.size() - text.find('=');
    EXPECT_EQ(pads, c.len % 3 == 0 ? 0u : 3u - static_cast<unsigned>(c.len % 3));
    int count = 0;
    EXPECT_EQ(base64::Decode(text.data(), static_cast<int>(text.size()), count),
              std::string(in.begin(), in.end()));
    EXPECT_EQ(count, c.len);
  }
}

// The "\xff\xfe" row checks '/', which the letter-only rows never produce.
TEST(Base64Encode, KnownVectors) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::Encode(reinterpret_cast<const unsigned char*>(c.in),
                             static_cast<int>(std::string(c.in).size())),
              c.out);
  }
}

TEST(Base64Decode, GroupsPaddingAndForeignCharacters) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"QQ==", "A"},
      {"QUI=", "AB"},
      // '*' is outside the alphabet: value 0, the group still yields 3 bytes.
      {"Q*JD", std::string("\x40\x02\x43", 3)},
      // Line breaks are skipped where a group begins.
      {"QUJD\r\nQUJD", "ABCABC"},
      // A pad inside the text ends that group only; decoding goes on.
      {"QQ==QUJD", "AABC"},
      // Cut short: the missing characters count as pad.
      {"QUJ", "AB"},
      {"Q", std::string("\x40", 1)},
  };
  // The count must match the bytes returned, so a pad or a cut-short group shortens both by the
  // same amount.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int count = 0;
    EXPECT_EQ(base64::Decode(c.text.data(), static_cast<int>(c.text.size()), count), c.bytes);
    EXPECT_EQ(count, static_cast<int>(c.bytes.size()));
  }
}

// Starting at 5, a 2-byte decode leaves 7. A zero or negative length returns an empty string and
// leaves the count alone.
TEST(Base64Decode, OutCountIsAddedToNotReset) {
  int count = 5;
  EXPECT_EQ(base64::Decode("QUI=", 4, count), "AB");
  EXPECT_EQ(count, 7);
  EXPECT_EQ(base64::Decode("QUI=", 0, count), "");
  EXPECT_EQ(base64::Decode("QUI=", -3, count), "");
  EXPECT_EQ(count, 7);
}

// Both '\x7f' and the byte 0xC3, which is negative as a signed char, must be treated as outside
// the table, like '|'. 'Q' has value 16, and the others count as 0, so the first byte is 16<<2 =
// 0x40 and the rest are zero.
TEST(Base64Decode, CharactersAboveTheTableDecodeAsZero) {
  const char text[] = {'Q', '\x7f', static_cast<char>(0xC3), '|'};
  int count = 0;
  const std::string out = base64::Decode(text, 4, count);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x40);
  EXPECT_EQ(out[1], '\0');
  EXPECT_EQ(out[2], '\0');
}

// 68 bytes make 23 groups, or 92 characters, and one break after the 76th character brings the
// text to 94.
TEST(Base64, PayloadSizedRecordRoundTrip) {
  const auto in = Bytes(68);
  const std::string text = base64::Encode(in.data(), 68);
  ASSERT_EQ(text.size(), 94u);
  // Positions 77 and 78 counted from 1.
  EXPECT_EQ(text[76], '\r');
  EXPECT_EQ(text[77], '\n');
  EXPECT_EQ(Unbroken(text).size(), 92u);
  int count = 0;
  const std::string out = base64::Decode(text.c_str(), static_cast<int>(text.size()), count);
  EXPECT_EQ(count, 68);
  EXPECT_EQ(out, std::string(in.begin(), in.end()));
}

}  // namespace
