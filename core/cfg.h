// The paired-device table: up to 14 WifiCfg entries, persisted as a
// 1128-byte image through the application's save and load callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "corvel.h"

class Cfg {
 public:
  // Both callbacks take the image buffer and its length (always 1128) and
  // return the number of bytes written / read; exactly 1128 is success.
  using IoFn = std::function<int(char*, unsigned int)>;

  static constexpr uint32_t kMaxEntries = CORVEL_MAX_DEVICES;

  // Loads the image. A missing load callback or an image whose count is
  // above 14 gives an empty table and an Error log line; a short read gives
  // an empty table silently.
  Cfg(IoFn save, IoFn load);

  Cfg(const Cfg&) = delete;
  Cfg& operator=(const Cfg&) = delete;

  // Adds the entry: 0 added and saved, -1 MAC present or not valid, -2 table
  // full. A failed save throws corvel::SaveError() ("[corvel]save_cb error\n")
  // and the table keeps the change.
  int Update_Cfg(WifiCfg entry);

  // Copies the MACs of the 14 slots (84 bytes, empty slots zero; all zero
  // when Global.noBroadcast is set) and returns the count.
  int GetMacAry(unsigned char* out84);

  // Removes the entry with this MAC: 0 removed, -1 none matched. Saves in
  // both cases (may throw like Update_Cfg).
  int DelMac2MacArray(const unsigned char* mac);

  // 1 removes the entries of kind 0, 2 kind 1, 3 kind 2 (router); any other
  // value removes nothing. Saves in any case (may throw). Returns 0.
  int CleanRouteMacAry(int type);

  // Removes every entry and saves (may throw). Returns 0.
  int CleanMacAry();

  // Snapshot reads under the table's own lock.
  uint32_t Count() const;
  std::vector<WifiCfg> Entries() const;  // slots 0..count-1
  // The last entry whose MAC matches; false when none.
  bool FindLastByMac(const unsigned char* mac, WifiCfg* out) const;

  // A MAC is valid when its first 3 bytes are not all zero.
  static bool IsValidMac(const unsigned char* mac);

 private:
  void Load();
  void EncodeLocked(unsigned char* image) const;  // caller holds mutex_
  void Save(unsigned char* image);                // throws on a failed save
  // Runs change() under mutex_, then saves the resulting image outside it
  // (under saveLock_), so that the save callback may read the table.
  template <typename F>
  void ChangeAndSave(F change);
  void CompactLocked(const bool removed[CORVEL_MAX_DEVICES]);

  IoFn save_;
  IoFn load_;
  uint32_t addr_ = 0;
  uint32_t count_ = 0;
  WifiCfg slots_[CORVEL_MAX_DEVICES] = {};
  // Changes and their saves, one at a time, so that images reach the save
  // callback in the order of the changes. The save callback runs under it
  // (never under mutex_): it may read the table, and a change of the table
  // made from inside it returns CORVEL_E_BUSY (kMarkTableSave).
  std::mutex saveLock_;
  // Leaf lock of the entries: only the logger runs while it is held.
  mutable std::mutex mutex_;
};
