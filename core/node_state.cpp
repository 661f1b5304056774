/*
 * Implements the camera's state transitions, the station owner word and a pass-period test.
 * EnterState keeps staLinked in step with the state and logs real changes only. ClaimStation and
 * ReleaseStation are compare-exchanges on one atomic: a claim succeeds only from None, and a
 * release acts only for the current holder.
 */
#include "core/node_state.h"

#include <utility>

#include "core/logger.h"
#include "core/reentry.h"

NodeState::NodeState(IfFn setIp, IfFn apIp, PairedFn paired, EventFn event)
    : setIpCb(corvel::AsCallback(std::move(setIp))),
      apIpCb(corvel::AsCallback(std::move(apIp))),
      pairedCb(corvel::AsCallback(std::move(paired))),
      eventCb(corvel::AsCallback(std::move(event))) {}

const char* CameraStateName(CameraState state) {
  switch (state) {
    case CameraState::Searching:
      return "searching";
    case CameraState::Linked:
      return "linked";
    case CameraState::Root:
      return "root";
  }
  return "?";
}

void NodeState::EnterState(CameraState next, const char* why) {
  staLinked = next == CameraState::Linked ? 1 : 0;
  // exchange returns the old state, so repeating a state logs nothing.
  const CameraState before = state_.exchange(next);
  if (before != next)
    KLOG(libkem::Info, "camera state %s -> %s (%s)", CameraStateName(before), CameraStateName(next),
         why);
}

bool NodeState::ClaimStation(StationUser who) {
  StationUser none = StationUser::None;
  return stationUser_.compare_exchange_strong(none, who);
}

void NodeState::ReleaseStation(StationUser who) {
  StationUser held = who;
  stationUser_.compare_exchange_strong(held, StationUser::None);
}

bool EveryNth(int32_t n, int32_t period) {
  if (period == 0) return false;
  // Negation is done in 64 bits so that INT32_MIN cannot overflow; n 6 with period -3 gives p 3
  // and true.
  const int64_t p = period < 0 ? -static_cast<int64_t>(period) : period;
  return static_cast<int64_t>(n) % p == 0;
}
