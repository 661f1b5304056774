// Nodes whose beacon payload failed the pairing-key check (a neighbouring
// kit, a forged beacon): the parent rating leaves them out for a while, as a
// station daemon does with its temporary ignore list, so that a stronger
// foreign node cannot keep a camera from the parent of its own kit.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "corvel.h"

class IgnoreList {
 public:
  static constexpr int kCapacity = CORVEL_KEY_IGNORE_MAX;
  static constexpr long long kDurationMs = CORVEL_KEY_IGNORE_SECONDS * 1000LL;

  // Leaves bssid out until nowMs + kDurationMs (a repeated failure starts
  // the time again). When the list is full, the entry that ends first goes.
  void Add(const unsigned char bssid[6], long long nowMs);
  // True while bssid is left out.
  bool Contains(const unsigned char bssid[6], long long nowMs) const;
  // The nodes left out at nowMs, the longest remaining first; returns count.
  int Report(CorvelIgnoredNodes* out, long long nowMs) const;

 private:
  struct Item {
    unsigned char bssid[6];
    long long untilMs;
  };
  mutable std::mutex lock_;  // leaf: nothing is taken inside it
  std::array<Item, kCapacity> items_{};
  int count_ = 0;
  void DropExpired(long long nowMs);
};
