// What happened on the node, as lines ("level 2", "parent AA:BB:..",
// "event 6: station connected", "paired: a device was added"), kept in a
// short ring so that followers ("corvel-ctl events") read them in order.
// publish() never blocks for long: library callbacks call it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace corvel_app {

class EventFeed {
 public:
  explicit EventFeed(size_t keep = 256) : keep_(keep) {}

  void publish(const std::string& line);
  // The sequence number of the next line: a follower that starts now.
  uint64_t next() const;
  // Lines from sequence `from` on (updated past them), waiting up to
  // `timeout` for the first. A follower that fell behind the ring gets a
  // "(N lines missed)" line first.
  std::vector<std::string> read(uint64_t& from, std::chrono::milliseconds timeout);

 private:
  size_t keep_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  uint64_t first_ = 0;  // sequence number of lines_.front()
};

}  // namespace corvel_app
