/*
 * Keeps the last keep_ lines in a deque under one mutex and numbers them so that first_ plus an
 * index gives each line's sequence; publish() wakes readers blocked in read().
 */
#include "common/event_feed.h"

namespace corvel_app {

void EventFeed::publish(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    while (lines_.size() > keep_) {
      lines_.pop_front();
      ++first_;
    }
  }
  changed_.notify_all();
}

uint64_t EventFeed::next() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_ + lines_.size();
}

std::vector<std::string> EventFeed::read(uint64_t& from, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return first_ + lines_.size() > from; });
  std::vector<std::string> out;
  if (from < first_) {
    // Example: with first_ at 300 and from at 250 the reader gets "(50 lines missed)".
    out.push_back("(" + std::to_string(first_ - from) + " lines missed)");
    from = first_;
  }
  for (uint64_t i = from - first_; i < lines_.size(); ++i) out.push_back(lines_[i]);
  from = first_ + lines_.size();
  return out;
}

}  // namespace corvel_app
