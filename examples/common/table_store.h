// The file that keeps the library's paired-device table across restarts.
//
// The library hands the application one fixed-size image (1128 bytes) after
// every change and asks for it back once at start. The file holds exactly
// that image; it is replaced atomically, so a power cut leaves the previous
// table intact. It may hold a router passphrase, so it is created 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace corvel_app {

class TableStore {
 public:
  explicit TableStore(std::string path) : path_(std::move(path)) {}

  // Stores `len` bytes. Returns `len`, or -1 with lastError() set.
  int save(const char* buf, unsigned len);

  // Fills `buf` and returns `len` only when the file holds exactly `len`
  // bytes that look like a table image; otherwise returns the number of
  // bytes that were usable (0 for a missing, short, long or implausible
  // file), so that the library starts with an empty table.
  int load(char* buf, unsigned len);

  const std::string& path() const { return path_; }
  std::string lastError() const;

 private:
  std::string path_;
  mutable std::mutex mutex_;
  std::string lastError_;
};

// A table image is plausible when it has the image size and its entry count
// (little-endian u32 at offset 4) is at most 14.
bool plausibleTableImage(const uint8_t* image, size_t size);

}  // namespace corvel_app
