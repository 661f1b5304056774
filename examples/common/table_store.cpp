/*
 * Keeps the library's paired-device table image in one file. save writes the buffer through
 * writeFileAtomic with mode 0600. load copies the file into the caller's buffer only when it holds
 * exactly the requested length and, for a table-image length, passes plausibleTableImage; every
 * failure leaves its reason in lastError_ and returns 0. One mutex serialises save, load and
 * lastError, so a write never interleaves with a read.
 */
#include "common/table_store.h"

#include <corvel.h>

#include <cstring>

#include "common/file_util.h"

namespace corvel_app {

bool plausibleTableImage(const uint8_t* image, size_t size) {
  if (size != CORVEL_CFG_IMAGE_SIZE) return false;
  // The entry count is a little-endian u32 at bytes 4..7, assembled byte by byte so host byte
  // order and alignment do not matter; bytes 03 00 00 00 give 3.
  const uint32_t count = static_cast<uint32_t>(image[4]) | static_cast<uint32_t>(image[5]) << 8 |
                         static_cast<uint32_t>(image[6]) << 16 |
                         static_cast<uint32_t>(image[7]) << 24;
  return count <= CORVEL_MAX_DEVICES;
}

int TableStore::save(const char* buf, unsigned len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buf == nullptr) {
    lastError_ = "no data";
    return -1;
  }
  lastError_ = writeFileAtomic(path_, buf, len, 0600);
  return lastError_.empty() ? static_cast<int>(len) : -1;
}

int TableStore::load(char* buf, unsigned len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buf == nullptr) return 0;
  std::string data;
  bool truncated = false;
  lastError_ = readFileLimited(path_, len, data, truncated);
  if (!lastError_.empty()) return 0;
  if (truncated) {
    lastError_ = path_ + " is longer than a table image; ignored";
    return 0;
  }
  // A short file is refused rather than partly copied, so the library never sees half a table.
  if (data.size() != len) {
    lastError_ = path_ + " is incomplete (" + std::to_string(data.size()) + " of " +
                 std::to_string(len) + " bytes); ignored";
    return 0;
  }
  if (len == CORVEL_CFG_IMAGE_SIZE &&
      !plausibleTableImage(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {
    lastError_ = path_ + " holds an entry count above 14; ignored";
    return 0;
  }
  std::memcpy(buf, data.data(), len);
  // The temporary copy is wiped because the image may hold a router passphrase.
  wipe(data);
  return static_cast<int>(len);
}

std::string TableStore::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

}  // namespace corvel_app
