#include "station/camera_loop.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/names.h"
#include "core/global.h"
#include "core/cfg.h"
#include "core/node_state.h"
#include "pairing/broadcast.h"
#include "pairing/wifi_ap_control.h"
#include "station/wifi_sta_control.h"
#include "core/logger.h"
#include "core/records.h"
#include "platform/seam.h"

bool CameraLoop::Start() {
  uint8_t idle = 0;
  if (!parts_.node.running.compare_exchange_strong(idle, 1)) return false;
  if (!Global::GetInstance().noBroadcast) parts_.broadcast.CreateBroadcast();
  parts_.broadcast.CreateBroadcast2();
  n = 0;
  delay_times = 0;
  lastSearch = 0;
  searched = false;
  return true;
}

void CameraLoop::Stop() {
  KLOG(libkem::Warning, "Loop Stop");
  parts_.node.stopped = 1;
  corvel::sys::SleepMs(1000);
}

namespace {

// The steps of one pass, in their order. A step runs on the passes whose
// number its period divides; a station step only while the loop holds the
// station. A step that returns false ends the pass without its sleep.
struct PassStep {
  const char* name;
  int32_t period;  // in passes
  bool station;
  bool (*run)(CameraLoop& loop);
};

constexpr PassStep kPassSteps[] = {
    {"wired watch", 1, true, [](CameraLoop& l) { return l.WiredStep(); }},
    {"uplink check", 1, true, [](CameraLoop& l) { return l.UplinkCheck(), true; }},
    {"access point keep-alive", 1, true, [](CameraLoop& l) { return l.KeepRepeating(), true; }},
    {"bridge check", 5, true, [](CameraLoop& l) { return l.BridgeCheck(); }},
    {"disconnect watch", 1, true, [](CameraLoop& l) { return l.DisconnectWatch(), true; }},
    {"announce", 1, false, [](CameraLoop& l) { return l.Announce(), true; }},
    {"repeater upkeep", 15, true, [](CameraLoop& l) { return l.Upkeep(); }},
    {"device map", 60, false, [](CameraLoop& l) { return l.DeviceMapStep(); }},
};

}  // namespace

bool CameraLoop::WiredStep() {
  if (Global::GetInstance().ethDetect) WiredWatch();
  return true;
}

bool CameraLoop::BridgeCheck() {
  char ip[32] = {};
  Velmo_Get_IPaddr(kBridgeName, ip);
  if (ip[0] != '\0' && !InBridge(kApIfName)) {
    KLOG(libkem::Warning, "add p2p to br0");
    BridgeAdd(kApIfName);
  }
  if (Global::GetInstance().rootMode) RootApCheck();
  return true;
}

bool CameraLoop::DeviceMapStep() {
  if (!Global::GetInstance().noBroadcast) parts_.broadcast.WriteNetStruct();
  return true;
}

bool CameraLoop::Pass() {
  if (!parts_.node.running) return false;
  parts_.node.stopped = 0;
  ++n;
  KLOG(libkem::Info, "loop");
  try {
    // The steps that touch the station, the bridge or the access point run
    // only while no reconfiguration has them; the first pass after it picks
    // them up again. The claim ends before the pass's sleep.
    StationClaim station(parts_.node, NodeState::StationUser::Loop);
    if (station.held() == waitingForReconfig_) {
      waitingForReconfig_ = !station.held();
      KLOG(libkem::Info, waitingForReconfig_ ? "station reconfiguring: loop leaves it alone"
                                             : "station reconfigured: loop resumes");
    }
    for (const PassStep& step : kPassSteps) {
      if (!EveryNth(n, step.period) || (step.station && !station.held())) continue;
      if (!step.run(*this)) return true;  // the pass ends here, without its sleep
    }
  } catch (const std::exception& e) {
    KLOG(libkem::Error, "[corvel]camera loop: %s", e.what());
  }
  corvel::sys::SleepMs(1000);
  return true;
}

void CameraLoop::WiredWatch() {
  Global& g = Global::GetInstance();
  if (Velmo_Detect_Ethtool(kWiredIfName) == parts_.node.ethState) return;
  parts_.ap.Advertise(parts_.ap.level, 0.0);
  const int link = Velmo_Detect_Ethtool(kWiredIfName);
  const int32_t before = parts_.node.ethState.exchange(link);
  if (link == 0) {
    // Wired link: only the wired bit is set.
    g.linkStatus = kLinkWired;
    const uint32_t word = kLinkWired;
    KLOG(libkem::Warning, "ETH0 ONLINE.LinkStatus = 0x%04X", word);
    parts_.node.eventCb(CORVEL_EVENT_ETH_UP);
    g.linkReady = 1;
  } else if (link == -1 && before != -2) {  // no cable at boot is no loss of link
    const uint32_t word = g.linkStatus.fetch_and(~kLinkWired) & ~kLinkWired;
    KLOG(libkem::Warning, "ETH0 OFFLINE.LinkStatus = 0x%04X", word);
    parts_.node.EnterState(g.rootMode ? CameraState::Root : CameraState::Searching,
                           "wired link lost");
    if (InBridge(kWiredIfName)) BridgeDel(kWiredIfName);
    if (g.rootMode) {
      parts_.broadcast.SendRepeaterOffline();
      ApConfig current{};
      ReadApSettings(&current);
      if (current.channel == kRepeater5gChannel) FallBack(false);
    }
  }
  if (parts_.node.ethState == 0) {
    if (!g.ethBridge) {
      KLOG(libkem::Warning, "SetIP eth0");
      parts_.node.setIpCb(kWiredIfName);
      parts_.node.eventCb(CORVEL_EVENT_ADDRESSED);
    } else {
      FirstConnection(parts_);
    }
  }
}

bool CameraLoop::SearchDue() const {
  const int64_t period = std::llabs(static_cast<int64_t>(Global::GetInstance().checkPeriod.load()));
  if (period == 0) return false;
  return !searched || static_cast<int64_t>(n) - lastSearch >= period;
}

void CameraLoop::UplinkCheck() {
  Global& g = Global::GetInstance();
  if (SearchDue() && !g.rootMode && parts_.node.staLinked == 0 &&
      (parts_.node.ethState != 0 || !g.ethBridge)) {
    lastSearch = n;
    searched = true;
    FirstConnection(parts_);
  }
  if (parts_.node.staLinked != 1) return;
  const int status = Velmo_Check_StaLinkStatus();
  if (status == 0) return;
  KLOG(libkem::Error, "WIFI WAS DISCONNECT RET=%d", status);
  if (g.rootMode) return;
  parts_.node.EnterState(CameraState::Searching, "station link lost");
  KLOG(libkem::Error, "wifi was DISCONNECTED.");
  // Our access point stays up while we look for a parent, so its stations
  // are still with us when we join again (a restart, if the join needs
  // one, or the fall-back after disconnect-limit passes takes it down).
  // Meanwhile its beacons say "no path", so no new camera picks us.
  if (!g.noRepeat && !g.isConnectRepeater) parts_.ap.Advertise(kNoLevel, 0.0);
  Velmo_StaMode_Stop();
  lastSearch = n;
  searched = true;
  FirstConnection(parts_);
}

void CameraLoop::DisconnectWatch() {
  Global& g = Global::GetInstance();
  if (parts_.node.ethState == 0 || g.rootMode) return;
  if (parts_.node.staLinked == 1) {
    parts_.node.disconnectRounds = 0;
    g.linkReady = 1;
    return;
  }
  const int32_t rounds = ++parts_.node.disconnectRounds;
  KLOG(libkem::Info, "Wifi disconnect times:%d:%d", rounds, static_cast<int>(g.linkReady.load()));
  if (rounds != g.disconnectLimit) return;
  uint8_t ready = 1;
  if (g.linkReady.compare_exchange_strong(ready, 0)) FallBack(true);
  parts_.node.disconnectRounds = 0;
}

void CameraLoop::Announce() {
  Global& g = Global::GetInstance();
  if (!EveryNth(n, g.announcePeriod) || g.noBroadcast) return;
  unsigned char parent[6] = {};
  parts_.sta.parentBssid(parent);
  parts_.broadcast.Announce(parent, g.rootMode ? 1 : 0, kNodeAnnounceSize);
}

void CameraLoop::FallBack(bool withLog) {
  BackToOwnAccessPoint(parts_.node, parts_.ap, withLog ? "Wifi disconnect log,change AP" : nullptr);
}

int RunCameraLoop(const CameraParts& parts) {
  if (parts.node.running) return CORVEL_E_BUSY;
  std::lock_guard<std::mutex> one(parts.node.loopLock);  // a loop still winding down ends first
  CameraLoop passes(parts);
  if (!passes.Start()) return CORVEL_E_BUSY;
  while (passes.Pass()) {
  }
  passes.Stop();
  return CORVEL_OK;
}
