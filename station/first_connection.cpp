// The first connection: a camera without a working uplink becomes a root
// (wired link with bridging, or rootMode) or scans, joins the best parent
// and bridges.
#include <cstring>

#include "core/names.h"
#include "core/records.h"
#include "core/global.h"
#include "core/node_state.h"
#include "pairing/broadcast.h"
#include "pairing/wifi_ap_control.h"
#include "station/camera_loop.h"
#include "station/wifi_sta_control.h"
#include "core/logger.h"
#include "platform/seam.h"

namespace {

// Station layout of the bridge: wlan0 in, p2p0 out (the loop adds p2p0 back
// once "br0" has an address).
void StationBridgeLayout() {
  if (InBridge(kApIfName)) BridgeDel(kApIfName);
  if (!InBridge(kStaIfName)) BridgeAdd(kStaIfName);
}

// The application addresses the bridge once it is handed over (usually by a
// DHCP client through the new parent). The link is reported and the level
// advertised once the bridge holds an address, or after two seconds at most:
// a camera that already had an address (a parent change) goes on at once.
void WaitBridgeAddress() {
  constexpr int kMaxMs = 2000;
  constexpr int kStepMs = 50;
  for (int waited = 0;; waited += kStepMs) {
    char ip[32] = {};
    if (Velmo_Get_IPaddr(kBridgeName, ip) == 0 && ip[0] != '\0' && std::strcmp(ip, "0.0.0.0") != 0)
      return;
    if (waited >= kMaxMs) return;
    corvel::sys::SleepMs(kStepMs);
  }
}

}  // namespace

void EnterLinked(NodeState& node, const char* why) {
  Global& g = Global::GetInstance();
  const uint32_t word = g.linkStatus.fetch_or(kLinkStation) | kLinkStation;
  KLOG(libkem::Warning, "Connecting,LinkStatus = 0x%04X", word);
  node.EnterState(CameraState::Linked, why);
}

void RegisterParent(const CameraParts& parts) {
  if (Global::GetInstance().noBroadcast || !parts.node.netPairing) return;
  unsigned char mac[6];
  parts.sta.parentBssid(mac);
  if (parts.broadcast.Register(mac, KindValue(DeviceKind::Camera)))
    KLOG(libkem::Info, "parent %02X:%02X:%02X:%02X:%02X:%02X registered", mac[0], mac[1], mac[2],
         mac[3], mac[4], mac[5]);
}

void FirstConnection(const CameraParts& parts) {
  NodeState& node = parts.node;
  WifiStaControl& staControl = parts.sta;
  Global& g = Global::GetInstance();
  KLOG(libkem::Error, "ON GO");

  if ((node.ethState == 0 && g.ethBridge) || g.rootMode) {
    Velmo_ApMode_Stop();
    if (Velmo_Check_StaLinkStatus() == 0) staControl.DisConnect();
    if (!g.noRepeat) {
      ApConfig ap = CopyRepeaterApConfig();
      ReadApSettings(&ap);
      Velmo_StaMode_Stop();
      if (g.repeater5g) {
        ap.openNetwork = 0;
        ap.channel = kRepeater5gChannel;
      }
      StoreRepeaterApConfig(ap);
      WriteApSettings(ap);
      Velmo_ApMode_Start();  // waits for the stopped hostapd to let go of the interface
      parts.ap.Advertise(1, 1.0);
      if (!InBridge(kWiredIfName)) BridgeWith(kWiredIfName);
    }
    KLOG(libkem::Warning, "SetIP br0");
    node.setIpCb(kBridgeName);
    node.EnterState(CameraState::Root, "wired or root mode");
    node.eventCb(CORVEL_EVENT_ADDRESSED);
    return;
  }

  _Wifi_Recv_Info best;
  std::memset(&best, 0, sizeof best);
  int leftOut = 0;
  const _Wifi_Recv_Info first = staControl.Scanning(0, &leftOut);
  if (EntryScore(first) > EntryScore(best)) best = first;
  const _Wifi_Recv_Info second = staControl.Scanning(kRepeater5gChannel, &leftOut);
  if (EntryScore(second) > EntryScore(best)) {
    best = second;
    best.channel = kRepeater5gChannel;
  }
  if (best.rssi == 0) {
    KLOG(libkem::Error, "Scanning ERROR, 0 result.");
    if (leftOut > 0) {
      // Only nodes whose key failed are heard (foreign kits): this search
      // backs off as a rejected key does, without trying their keys again.
      BackOffSearch();
      KLOG(libkem::Warning, "only nodes of other kits heard, next search in %d passes",
           static_cast<int>(g.checkPeriod));
    }
    node.EnterState(CameraState::Searching, "no parent heard");
    return;
  }

  StationBridgeLayout();
  node.eventCb(CORVEL_EVENT_STA_CONNECTING);
  if (staControl.Connect(best) != 0) {
    KLOG(libkem::Error, "CONNECT Failed");
    if (++g.connectFailures == 10) {
      Velmo_StaMode_Stop();
      corvel::sys::SleepMs(3000);
      Velmo_StaMode_Start();
    }
    node.EnterState(CameraState::Searching, "joining the parent failed");
    return;
  }

  system_cmd("brctl show");
  StationBridgeLayout();
  system_cmd("brctl show");
  KLOG(libkem::Warning, "SetIP br0");
  node.setIpCb(kBridgeName);
  WaitBridgeAddress();
  g.connectFailures = 0;
  EnterLinked(node, "joined a parent");
  RegisterParent(parts);
  node.eventCb(CORVEL_EVENT_STA_CONNECTED);
  parts.ap.Advertise(static_cast<unsigned char>(best.userData[0]) + 1,
                     staControl.RelationThrough(best));
  system_cmd("brctl show");
}
