// Waiting in the real-time tests: a condition is checked until it holds or
// a generous bound passes. The one place such a loop is written.
#pragma once

#include <chrono>
#include <thread>

namespace corvel_test {

// Checks `pred` every `step` until it holds (true) or `limit` passed
// (false). It is checked once more at the bound, so a condition that came
// true while the last step slept still counts.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace corvel_test
