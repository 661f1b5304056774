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
  return true;
}

void CameraLoop::Stop() {
  KLOG(libkem::Warning, "Loop Stop");
  parts_.node.stopped = 1;
  corvel::sys::SleepMs(1000);
}

bool CameraLoop::Pass() {
  if (!parts_.node.running) return false;
  Global& g = Global::GetInstance();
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
    if (station.held()) {
      if (g.ethDetect) WiredWatch();
      UplinkCheck();
      if (n % 5 == 0) {
        char ip[32] = {};
        Velmo_Get_IPaddr(kBridgeName, ip);
        if (ip[0] != '\0' && !InBridge(kApIfName)) {
          KLOG(libkem::Warning, "add p2p to br0");
          BridgeAdd(kApIfName);
        }
        if (g.rootMode) RootApCheck();
      }
      DisconnectWatch();
    }
    Announce();
    if (station.held() && n % 15 == 0 && !Upkeep())
      return true;  // the pass ends here, without its sleep
    if (n % 60 == 0 && !g.noBroadcast) parts_.broadcast.WriteNetStruct();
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
    parts_.node.staLinked = 0;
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
  return period != 0 && static_cast<int64_t>(n) - lastSearch >= period;
}

void CameraLoop::UplinkCheck() {
  Global& g = Global::GetInstance();
  if (SearchDue() && !g.rootMode && parts_.node.staLinked == 0 &&
      (parts_.node.ethState != 0 || !g.ethBridge)) {
    lastSearch = n;
    FirstConnection(parts_);
  }
  if (parts_.node.staLinked != 1) return;
  const int status = Velmo_Check_StaLinkStatus();
  if (status == 0) return;
  KLOG(libkem::Error, "WIFI WAS DISCONNECT RET=%d", status);
  if (g.rootMode) return;
  parts_.node.staLinked = 0;
  KLOG(libkem::Error, "wifi was DISCONNECTED.");
  // Our access point stays up while we look for a parent, so its stations
  // are still with us when we join again (a restart, if the join needs
  // one, or the fall-back after disconnect-limit passes takes it down).
  // Meanwhile its beacons say "no path", so no new camera picks us.
  if (!g.noRepeat && !g.isConnectRepeater) parts_.ap.Advertise(kNoLevel, 0.0);
  Velmo_StaMode_Stop();
  lastSearch = n;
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
  NodeAnnounce msg{};
  std::memcpy(msg.tag, kNodeAnnounceTag, sizeof msg.tag);
  char text[18] = {};
  Velmo_Get_MacAddr(text, g.apIfName.c_str(), sizeof text);
  WifiApControl::getMac(text, msg.mac);
  parts_.sta.parentBssid(msg.parent);
  msg.mode = g.rootMode ? 1 : 0;
  unsigned char wire[kNodeAnnounceSize];
  EncodeNodeAnnounce(msg, wire);
  parts_.broadcast.sendpacket(reinterpret_cast<char*>(wire), kNodeAnnounceSize);
}

void CameraLoop::FallBack(bool withLog) {
  parts_.node.eventCb(CORVEL_EVENT_AP_CHANGING);
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();
  if (withLog) KLOG(libkem::Error, "Wifi disconnect log,change AP");
  WriteApSettings(CopyApConfig());
  Velmo_ApMode_Start();  // waits for the stopped hostapd to let go of the interface
  parts_.ap.Advertise(parts_.ap.level, 0.0);
  parts_.node.apIpCb(kApIfName);
  if (Velmo_Check_Ap() == 0) parts_.node.eventCb(CORVEL_EVENT_AP_UP);
  if (InBridge(kApIfName)) BridgeDel(kApIfName);
  if (InBridge(kStaIfName)) BridgeDel(kStaIfName);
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
