// The logic of one node on the in-memory fake chip (tests/unit/fake_chip.*),
// for the fuzz targets that drive whole handlers: one LinkSys per process,
// installed as the instance, with a fresh chip, clock and table per input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "node/link_sys.h"

namespace fuzz_kit {

// The node; made on first use. Its log goes nowhere.
LinkSys& Sys();
// Fresh chip (the clock an hour later), empty table, the kit network on channel 6.
void Fresh();

// Reads the fuzz input front to back; past the end everything reads zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Copies up to n bytes (the rest of out zero); returns how many were real.
  size_t Bytes(void* out, size_t n);
  size_t Left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz_kit
