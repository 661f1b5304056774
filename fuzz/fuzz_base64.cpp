// Base64: any text decodes without fault, the out-count matches the bytes
// produced, and any byte string survives an encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pairing/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int len = static_cast<int>(size > 4096 ? 4096 : size);

  int count = 3;
  const std::string bytes = base64::Decode(reinterpret_cast<const char*>(data), len, count);
  if (count != 3 + static_cast<int>(bytes.size())) std::abort();

  const std::string text = base64::Encode(data, len);
  int back = 0;
  if (base64::Decode(text.data(), static_cast<int>(text.size()), back) !=
          std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)) ||
      back != len) {
    std::abort();
  }
  return 0;
}
