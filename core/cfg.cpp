/*
 * Keeps the paired-device table in memory as packed slots plus a count, guarded by mutex_, and
 * mirrors it to storage as a fixed-size image. The constructor loads the image once. Each change
 * takes saveLock_ and then mutex_, encodes the image while still under mutex_, and hands it to the
 * save callback only after mutex_ is released, so a save callback may read the table. Entries
 * occupy slots 0..count_-1.
 */
#include "core/cfg.h"

#include <cstring>
#include <stdexcept>

#include "core/errors.h"
#include "core/global.h"
#include "core/logger.h"
#include "core/records.h"
#include "core/reentry.h"

namespace {}  // namespace

Cfg::Cfg(IoFn save, IoFn load)
    : save_(corvel::AsCallback(std::move(save))), load_(corvel::AsCallback(std::move(load))) {
  // Load runs after both callbacks are stored, and every failure it checks leaves an empty table
  // rather than an error.
  Load();
}

bool Cfg::IsValidMac(const unsigned char* mac) {
  // Only the first three bytes are checked: 00:00:00:12:34:56 is rejected, while 00:00:01:00:00:00
  // is accepted. A null pointer is invalid.
  return mac != nullptr && (mac[0] != 0 || mac[1] != 0 || mac[2] != 0);
}

void Cfg::Load() {
  std::lock_guard<std::mutex> guard(mutex_);
  // The table is cleared first, so every early return below leaves it empty.
  count_ = 0;
  addr_ = 0;
  std::memset(slots_, 0, sizeof slots_);
  if (!load_) {
    KLOG(libkem::Error, "[corvel]no load callback: the paired-device table starts empty");
    return;
  }
  unsigned char image[kCfgImageSize] = {};
  const int got = load_(reinterpret_cast<char*>(image), kCfgImageSize);
  // Any byte count other than the full image size is treated as nothing stored, including a
  // negative error result.
  if (got != static_cast<int>(kCfgImageSize)) return;  // nothing stored yet: empty table
  uint32_t addr = 0, count = 0;
  // The image is decoded into locals, so a damaged image never reaches the members.
  WifiCfg slots[kMaxEntries];
  if (!DecodeCfgImage(image, &addr, &count, slots)) {
    KLOG(libkem::Error, "[corvel]paired-device image damaged (count %u): the table starts empty",
         static_cast<unsigned>(count));
    return;
  }
  addr_ = addr;
  count_ = count;
  std::memcpy(slots_, slots, sizeof slots_);
}

void Cfg::EncodeLocked(unsigned char* image) const { EncodeCfgImage(addr_, count_, slots_, image); }

void Cfg::Save(unsigned char* image) {
  const int put = save_ ? save_(reinterpret_cast<char*>(image), kCfgImageSize) : -1;
  if (put != static_cast<int>(kCfgImageSize)) throw corvel::SaveError();
}

// Keeps the unflagged entries in their order, packed from slot 0, and zeroes the slots past the
// new count because kept starts zeroed. Example: with count 4 and removed {1,3}, slots 0 and 2
// move to slots 0 and 1, and count becomes 2.
void Cfg::CompactLocked(const bool removed[CORVEL_MAX_DEVICES]) {
  WifiCfg kept[kMaxEntries] = {};
  uint32_t n = 0;
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    if (!removed[i] && i < count_) kept[n++] = slots_[i];
  }
  std::memcpy(slots_, kept, sizeof slots_);
  count_ = n;
}

int Cfg::Update_Cfg(WifiCfg entry) {
  // saveLock_ is taken before mutex_ and held across Save, so two changes cannot hand their images
  // to the callback out of order.
  std::lock_guard<std::mutex> saving(saveLock_);
  corvel::MarkScope mark(corvel::kMarkTableSave);
  unsigned char image[kCfgImageSize];
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (uint32_t i = 0; i < count_; ++i) {
      // The duplicate test comes first, so a repeated MAC returns -1 even when the table is full.
      if (std::memcmp(slots_[i].mac, entry.mac, sizeof entry.mac) == 0) {
        KLOG(libkem::Debug, "recv_cmp");
        return -1;
      }
    }
    if (!IsValidMac(entry.mac)) return -1;
    if (count_ >= kMaxEntries) {
      KLOG(libkem::Debug, "recv_max");
      return -2;
    }
    // reserved is zeroed before storing, so the saved image holds none of the caller's bytes
    // there.
    std::memset(entry.reserved, 0, sizeof entry.reserved);
    slots_[count_++] = entry;
    KLOG(libkem::Debug, "recv_save");
    // The image is encoded while the table is locked, so it matches the state right after this
    // change.
    EncodeLocked(image);
  }
  // When Save throws, the new entry stays in the table.
  Save(image);
  return 0;
}

int Cfg::GetMacAry(unsigned char* out84) {
  Global& g = Global::GetInstance();
  std::lock_guard<std::mutex> guard(mutex_);
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    // noBroadcast blanks every MAC, but the count returned is still the real one.
    if (g.noBroadcast)
      std::memset(out84 + i * 6, 0, 6);
    else
      std::memcpy(out84 + i * 6, slots_[i].mac, 6);
  }
  return static_cast<int>(count_);
}

template <typename F>
void Cfg::ChangeAndSave(F change) {
  std::lock_guard<std::mutex> saving(saveLock_);
  corvel::MarkScope mark(corvel::kMarkTableSave);
  unsigned char image[kCfgImageSize];
  {
    std::lock_guard<std::mutex> guard(mutex_);
    change();
    EncodeLocked(image);
  }
  Save(image);
}

int Cfg::DelMac2MacArray(const unsigned char* mac) {
  bool any = false;
  // Every slot holding the MAC is removed, not only the first, and the table is saved even when
  // nothing matched.
  ChangeAndSave([&] {
    bool removed[kMaxEntries] = {};
    for (uint32_t i = 0; i < count_; ++i) {
      if (std::memcmp(slots_[i].mac, mac, 6) == 0) removed[i] = any = true;
    }
    CompactLocked(removed);
    // addr_ is reset by every removal, whether or not anything matched.
    addr_ = 0;
  });
  return any ? 0 : -1;
}

int Cfg::CleanRouteMacAry(int type) {
  ChangeAndSave([&] {
    if (count_ == 0) KLOG(libkem::Debug, "mac num 0");
    bool removed[kMaxEntries] = {};
    // Type 1..3 maps to kind 0..2. Any other type flags nothing, so the table is only saved again.
    if (type >= 1 && type <= 3) {
      const int32_t kind = type - 1;
      for (uint32_t i = 0; i < count_; ++i) removed[i] = slots_[i].kind == kind;
    }
    CompactLocked(removed);
    addr_ = 0;
  });
  return 0;
}

int Cfg::CleanMacAry() {
  ChangeAndSave([&] {
    std::memset(slots_, 0, sizeof slots_);
    count_ = 0;
    addr_ = 0;
  });
  return 0;
}

uint32_t Cfg::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_;
}

std::vector<WifiCfg> Cfg::Entries() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::vector<WifiCfg>(slots_, slots_ + count_);
}

bool Cfg::FindLastByMac(const unsigned char* mac, WifiCfg* out) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Walks down from the newest slot so the last match wins. The test i-- > 0 stops after slot 0
  // and does nothing when count_ is 0.
  for (uint32_t i = count_; i-- > 0;) {
    if (std::memcmp(slots_[i].mac, mac, 6) == 0) {
      if (out != nullptr) *out = slots_[i];
      return true;
    }
  }
  return false;
}
