// What the calling thread is in the middle of, so that an exported function
// called from inside an application callback can tell that it would wait for
// a lock its own thread already holds (a certain deadlock) and return
// CORVEL_E_BUSY at once instead.
//
// Each mark is a bit of a thread-local word, set for the lifetime of a
// MarkScope. Marks nest: a scope only clears the bits it set itself.
#pragma once

#include <functional>
#include <utility>

namespace corvel {

enum Mark : unsigned {
  kMarkConfigLock = 1u << 0,  // holds NodeState::configLock (a reconfiguration)
  kMarkOperation = 1u << 1,   // holds Global::operationLock (join, one-key pairing)
  kMarkTableSave = 1u << 2,   // inside a change of the paired-device table and its save
  kMarkCallback = 1u << 3,    // inside an application callback
  kMarkLoopThread = 1u << 4,  // the thread that runs CorvelNVRLoop / CorvelIPCLoop
};

unsigned& ThreadMarks();

inline bool Marked(unsigned bits) { return (ThreadMarks() & bits) != 0; }

class MarkScope {
 public:
  explicit MarkScope(unsigned bits) : added_(bits & ~ThreadMarks()) { ThreadMarks() |= added_; }
  ~MarkScope() { ThreadMarks() &= ~added_; }
  MarkScope(const MarkScope&) = delete;
  MarkScope& operator=(const MarkScope&) = delete;

 private:
  unsigned added_;
};

// The application's callback wrapped so that it runs with kMarkCallback set;
// an empty function stays empty.
template <typename R, typename... A>
std::function<R(A...)> AsCallback(std::function<R(A...)> fn) {
  if (!fn) return fn;
  return [fn = std::move(fn)](A... a) -> R {
    MarkScope mark(kMarkCallback);
    return fn(std::forward<A>(a)...);
  };
}

}  // namespace corvel
