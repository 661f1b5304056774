#include "pairing/nvr_loop.h"

#include <cstring>
#include <exception>
#include <mutex>

#include "core/global.h"
#include "core/node_state.h"
#include "core/logger.h"
#include "core/records.h"
#include "pairing/broadcast.h"
#include "pairing/wifi_ap_control.h"
#include "platform/seam.h"

NvrLoop::Begin NvrLoop::Start() {
  uint8_t idle = 0;
  if (!parts_.node.running.compare_exchange_strong(idle, 1)) return Begin::Busy;
  Global& g = Global::GetInstance();
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();

  WriteApSettings(FollowApSettings());

  Velmo_ApMode_Start();  // waits for a stopped hostapd to let go of the interface
  if (!g.noBroadcast) parts_.broadcast.CreateBroadcast();
  if (!parts_.node.running) {
    Velmo_ApMode_Stop();
    return Begin::Cancelled;
  }
  n = 0;
  return Begin::Started;
}

void NvrLoop::Announce() {
  unsigned char parent[6] = {};
  parts_.parentBssid(parent);
  parts_.broadcast.Announce(parent, 0, kNodeAnnounceRecorderSize);
}

void NvrLoop::HealthCheck() {
  std::unique_lock<std::mutex> guard(Global::GetInstance().operationLock, std::try_to_lock);
  if (!guard.owns_lock()) return;  // one-key pairing moves the access point: check next time
  StationClaim station(parts_.node, NodeState::StationUser::Loop);
  if (!station.held()) return;  // a reconfiguration owns the access point now
  if (Velmo_Check_Ap() != 0) {
    Velmo_ApMode_Stop();
    Velmo_ApMode_Start();
    // The restarted access point carries the payload at once: cameras rate
    // it by its beacons, and the next refresh may be 15 cycles away.
    if (Velmo_Check_Ap() == 0) parts_.ap.Advertise(1, 1.0);
  }
}

namespace {

// The recorder's duties, in their order: each runs on the passes whose
// number its period divides (the first pass runs them all).
struct Duty {
  const char* name;
  int32_t period;  // in passes
  void (*run)(NvrLoop& loop);
};

constexpr Duty kDuties[] = {
    {"announce", 10, [](NvrLoop& l) { l.AnnounceStep(); }},
    // Every pass: the check reads the interface list only, and a dead
    // hostapd takes the whole network down until it is back.
    {"access point check", 1, [](NvrLoop& l) { l.HealthCheck(); }},
    {"advertise", 15, [](NvrLoop& l) { l.AdvertiseStep(); }},
};

}  // namespace

void NvrLoop::AnnounceStep() {
  if (!Global::GetInstance().noBroadcast) Announce();
}

void NvrLoop::AdvertiseStep() { parts_.ap.Advertise(1, 1.0); }

bool NvrLoop::Pass() {
  try {
    KLOG(libkem::Info, "loop");
    for (const Duty& duty : kDuties)
      if (EveryNth(n, duty.period)) duty.run(*this);
  } catch (const std::exception& e) {
    KLOG(libkem::Error, "[corvel]recorder loop: %s", e.what());
  }
  corvel::sys::SleepMs(1000);
  if (!parts_.node.running) return false;
  ++n;
  return true;
}

void NvrLoop::Stop() { Velmo_ApMode_Stop(); }

int RunRecorderLoop(const RecorderParts& parts) {
  if (parts.node.running) return CORVEL_E_BUSY;
  std::lock_guard<std::mutex> one(parts.node.loopLock);  // a loop still winding down ends first
  NvrLoop cycle(parts);
  switch (cycle.Start()) {
    case NvrLoop::Begin::Busy:
      return CORVEL_E_BUSY;
    case NvrLoop::Begin::Cancelled:
      return CORVEL_OK;
    case NvrLoop::Begin::Started:
      break;
  }
  while (cycle.Pass()) {
  }
  cycle.Stop();
  return CORVEL_OK;
}
