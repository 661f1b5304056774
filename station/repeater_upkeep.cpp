// Every 15th pass of the camera loop: keep the own access point, follow the
// parent's level and quality in the own beacons, and switch to a better
// parent once the evidence passes reselectLimit. Every 5th pass on a root:
// keep its access point running.
#include <cstring>
#include <mutex>

#include "core/names.h"
#include "core/global.h"
#include "core/cfg.h"
#include "core/node_state.h"
#include "pairing/broadcast.h"
#include "pairing/wifi_ap_control.h"
#include "station/wifi_sta_control.h"
#include "core/logger.h"
#include "platform/seam.h"
#include "station/camera_loop.h"

bool CameraLoop::KeepRepeating() {
  Global& g = Global::GetInstance();
  if (parts_.node.staLinked != 1 || g.isConnectRepeater || g.noRepeat || Velmo_Check_Ap() == 0)
    return false;
  KLOG(libkem::Warning, "access point down while repeating: restarting it");
  Velmo_ApMode_Start();
  // Its beacons carry the payload again at once, not at the next refresh.
  if (Velmo_Check_Ap() == 0) parts_.ap.Advertise(parts_.ap.level, parts_.ap.relation);
  return true;
}

bool CameraLoop::Upkeep() {
  Global& g = Global::GetInstance();
  KeepRepeating();
  if (!g.noRepeat) BeaconRefresh();
  if (parts_.node.staLinked == 1 && !g.isConnectRepeater && !g.rootMode) return Reselect();
  return true;
}

void CameraLoop::BeaconRefresh() {
  Global& g = Global::GetInstance();
  if ((parts_.node.ethState == 0 && g.ethBridge) || g.rootMode) {
    parts_.ap.Advertise(parts_.ap.level, 1.0);
    return;
  }
  if (parts_.node.staLinked != 1 || g.isConnectRepeater) {
    parts_.ap.Advertise(kNoLevel, 0.0);
    return;
  }
  const _Wifi_Recv_Info f = parts_.sta.ScanningFather();
  const int signal = EntrySignal(f);
  int level = static_cast<unsigned char>(f.userData[0]);
  const int rela = static_cast<unsigned char>(f.userData[1]);
  KLOG(libkem::Info, "ScanningFather Result rssi = %d", signal);
  const int current = parts_.ap.level;
  if (level > g.maxLevel) level = ((current - 1) % 256 + 256) % 256;
  if (rela == 0 || level > current) {
    KLOG(libkem::Error, "WIFI_LVL ERROR, delay_times++.");
    ++delay_times;
    return;
  }
  parts_.ap.Advertise(level + 1, signal == 0 ? 0.0 : parts_.sta.CalcRela(signal, rela));
  delay_times = 0;
}

bool CameraLoop::Reselect() {
  Global& g = Global::GetInstance();
  _Wifi_Recv_Info b = parts_.sta.Scanning(RepeaterScanChannel());

  unsigned char parent[6];
  parts_.sta.parentBssid(parent);
  const bool isParent = std::memcmp(b.bssid, parent, 6) == 0;
  // A router the installer chose is kept while it is heard: a kit node
  // that sounds better is no reason to leave it. Only the parent check's
  // level errors (the router no longer heard) or a lost link move the
  // camera away from it.
  const bool routerParent = parts_.sta.KindOf(parent) == DeviceKind::Router;
  if (b.rssi == 0) {
    KLOG(libkem::Error, "RE-Scanning ERROR, 0 result.");
  } else if (isParent) {
    delay_times = 0;
  } else if (!routerParent && static_cast<unsigned char>(b.userData[0]) <= parts_.ap.level) {
    unsigned char macs[84] = {};
    parts_.config.GetMacAry(macs);
    bool paired = false;
    for (int i = 0; i < 8 && !paired; ++i) paired = std::memcmp(macs + i * 6, parent, 6) == 0;
    delay_times += paired ? 1 : 101;
  }
  if (delay_times <= g.reselectLimit) return true;

  KLOG(libkem::Error, "Find best node,disconnect, and connect new node.");
  static const unsigned char zero[4] = {};
  if (std::memcmp(b.bssid, zero, 4) == 0 || isParent) {
    delay_times = 0;
    return false;
  }
  parts_.sta.DisConnect();
  corvel::sys::SleepMs(1000);
  { std::lock_guard<std::mutex> barrier(g.operationLock); }  // let a running pairing finish first
  if (parts_.sta.Connect(b) != 0) {
    KLOG(libkem::Error, "CONNECT Failed");
    parts_.node.EnterState(CameraState::Searching, "switching parent failed");
    delay_times = 0;
    return false;
  }
  // Linked again: the station bit that DisConnect cleared is set again.
  EnterLinked(parts_.node, "switched to a better parent");
  RegisterParent(parts_);
  parts_.ap.Advertise(static_cast<unsigned char>(b.userData[0]) + 1, parts_.sta.RelationThrough(b));
  BridgeWith(kStaIfName);
  KLOG(libkem::Warning, "SetIP br0");
  delay_times = 0;
  parts_.node.setIpCb(kBridgeName);
  return true;
}

void CameraLoop::RootApCheck() {
  const ApConfig ap = FollowApSettings();
  if (Velmo_Check_Ap() == 0) return;
  Velmo_ApMode_Stop();
  if (Velmo_Check_StaLinkStatus() == 0) parts_.sta.DisConnect();
  WriteApSettings(ap);
  Velmo_ApMode_Start();  // waits for the stopped hostapd to let go of the interface
  parts_.ap.Advertise(1, 1.0);
  KLOG(libkem::Warning, "SetIP br0");
  parts_.node.setIpCb(kBridgeName);
  parts_.node.EnterState(CameraState::Root, "root access point restarted");
}
