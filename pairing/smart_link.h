// Monitor-mode smart link: the capture side, in pieces the unit tests can
// drive without a raw socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace smart_link {

constexpr size_t kFrameBufferSize = 1024;
constexpr int kWaitMs = 5000;

// Set by WifiSmartLinkStart, cleared by WifiSmartLnkStop; the capture loop
// reads frames only while it is set.
std::atomic<uint8_t>& Active();

enum class Cycle {
  Idle,        // flag clear: slept one second, nothing read
  WaitFailed,  // select failed
  Timeout,     // nothing readable within the wait
  Delivered,   // the buffer went to CB_PacketProcess
};

// One cycle of the capture loop on descriptor fd (below FD_SETSIZE): clears
// the buffer, waits up to waitMs for fd to become readable, receives one
// frame of at most 1024 bytes and hands the whole buffer with the length
// 1024 to CB_PacketProcess (when set). A failed receive delivers the
// cleared buffer.
Cycle CaptureCycle(int fd, unsigned char (&buffer)[kFrameBufferSize], int waitMs = kWaitMs);

}  // namespace smart_link
