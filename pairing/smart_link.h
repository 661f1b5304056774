// Monitor-mode smart link: the capture side, in pieces the unit tests can
// drive without a raw socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "corvel.h"

// The exported CB_PacketProcess as the library itself reaches it: never an
// unrelated application symbol of the same name.
CorvelPacketCb& PacketCallback() noexcept;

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

// Takes the bridge, the access point and the station down and puts wlan0
// into monitor mode on channel 1; the capture delivers frames from then on.
// The channel command's result.
int EnterMonitorMode();
// The monitor channel; the command's result.
int SetChannel(int channel);
// Stops delivering, puts wlan0 back into managed mode and brings the
// bridge, the station and the access point back.
void LeaveMonitorMode();
// The capture loop on the caller's thread: returns only when the capture
// socket cannot be set up.
void Capture();

}  // namespace smart_link
