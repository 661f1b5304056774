/*
 * Keeps a fixed-size array of BSSIDs with expiry times under one mutex. Add first drops expired
 * entries, then refreshes a known BSSID or inserts a new one; when the list is full it replaces
 * the entry that ends soonest. Contains checks expiry on its own and removes nothing. Report
 * copies the live entries under the lock, then sorts and formats them outside it.
 */
#include "station/ignore_list.h"

#include <algorithm>
#include <cstring>

// Moves live entries to the front and keeps their order. Add calls it with lock_ held. An entry
// whose untilMs equals nowMs counts as expired.
void IgnoreList::DropExpired(long long nowMs) {
  int kept = 0;
  for (int i = 0; i < count_; ++i)
    if (items_[i].untilMs > nowMs) items_[kept++] = items_[i];
  count_ = kept;
}

void IgnoreList::Add(const unsigned char bssid[6], long long nowMs) {
  std::lock_guard<std::mutex> guard(lock_);
  DropExpired(nowMs);
  const long long until = nowMs + kDurationMs;
  for (int i = 0; i < count_; ++i) {
    if (std::memcmp(items_[i].bssid, bssid, 6) == 0) {
      items_[i].untilMs = until;
      return;
    }
  }
  // With the list full, the slot with the smallest untilMs is overwritten. Expired entries were
  // already dropped above, so every slot holds a live entry.
  int slot = count_;
  if (count_ == kCapacity) {
    slot = 0;
    for (int i = 1; i < count_; ++i)
      if (items_[i].untilMs < items_[slot].untilMs) slot = i;
  } else {
    ++count_;
  }
  std::memcpy(items_[slot].bssid, bssid, 6);
  items_[slot].untilMs = until;
}

bool IgnoreList::Contains(const unsigned char bssid[6], long long nowMs) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (int i = 0; i < count_; ++i)
    if (items_[i].untilMs > nowMs && std::memcmp(items_[i].bssid, bssid, 6) == 0) return true;
  return false;
}

int IgnoreList::Report(CorvelIgnoredNodes* out, long long nowMs) const {
  std::array<Item, kCapacity> live{};
  int n = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < count_; ++i)
      if (items_[i].untilMs > nowMs) live[n++] = items_[i];
  }
  std::sort(live.begin(), live.begin() + n,
            [](const Item& a, const Item& b) { return a.untilMs > b.untilMs; });
  std::memset(out, 0, sizeof *out);
  out->count = n;
  out->ignoreSeconds = CORVEL_KEY_IGNORE_SECONDS;
  for (int i = 0; i < n; ++i) {
    std::memcpy(out->node[i].bssid, live[i].bssid, 6);
    // Rounded up, so a node still left out never reads as 0 seconds.
    out->node[i].secondsLeft = static_cast<int32_t>((live[i].untilMs - nowMs + 999) / 1000);
  }
  return n;
}
