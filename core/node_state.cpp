#include "core/node_state.h"

#include <utility>

#include "core/reentry.h"

NodeState::NodeState(IfFn setIp, IfFn apIp, PairedFn paired, EventFn event)
    : setIpCb(corvel::AsCallback(std::move(setIp))),
      apIpCb(corvel::AsCallback(std::move(apIp))),
      pairedCb(corvel::AsCallback(std::move(paired))),
      eventCb(corvel::AsCallback(std::move(event))) {}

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
  const int64_t p = period < 0 ? -static_cast<int64_t>(period) : period;
  return static_cast<int64_t>(n) % p == 0;
}
