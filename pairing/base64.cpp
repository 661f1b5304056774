#include "pairing/base64.h"

namespace base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineChars = 76;

// Decoding table for character codes 0..122 ('z'); codes outside the
// alphabet decode as 0.
struct DecodeTable {
  unsigned char value[123] = {};
  constexpr DecodeTable() {
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable kTable;

unsigned char Value(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < sizeof kTable.value ? kTable.value[u] : 0;
}

}  // namespace

std::string Encode(const unsigned char* data, int len) {
  std::string out;
  if (data == nullptr || len <= 0) return out;
  out.reserve(static_cast<size_t>(len) / 3 * 4 + static_cast<size_t>(len) / 57 * 2 + 4);
  int i = 0;
  int lineCount = 0;
  for (; i + 3 <= len; i += 3) {
    const unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 0x3F];
    lineCount += 4;
    if (lineCount >= kLineChars) {
      out += "\r\n";
      lineCount = 0;
    }
  }
  const int rest = len - i;
  if (rest == 1) {
    const unsigned b0 = data[i];
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[(b0 & 0x03) << 4];
    out += "==";
  } else if (rest == 2) {
    const unsigned b0 = data[i], b1 = data[i + 1];
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += kAlphabet[(b1 & 0x0F) << 2];
    out += '=';
  }
  return out;
}

// A group cut short by the end of the text is read as if the missing
// characters were '=': the first byte is always produced, the second only
// with a third character present, the third only with a fourth.
std::string Decode(const char* text, int len, int& outCount) {
  std::string out;
  if (text == nullptr || len <= 0) return out;
  out.reserve(static_cast<size_t>(len) / 4 * 3 + 3);
  int pos = 0;
  while (pos < len) {
    const char c0 = text[pos];
    if (c0 == '\r' || c0 == '\n') {
      ++pos;
      continue;
    }
    const int left = len - pos;
    const char c1 = left > 1 ? text[pos + 1] : '=';
    const char c2 = left > 2 ? text[pos + 2] : '=';
    const char c3 = left > 3 ? text[pos + 3] : '=';
    const unsigned w = Value(c0), x = Value(c1), y = Value(c2), z = Value(c3);
    out += static_cast<char>((w << 2) | (x >> 4));
    ++outCount;
    if (c2 != '=') {
      out += static_cast<char>(((x & 15) << 4) | (y >> 2));
      ++outCount;
      if (c3 != '=') {
        out += static_cast<char>(((y & 3) << 6) | z);
        ++outCount;
      }
    }
    pos += 4;
  }
  return out;
}

}  // namespace base64
