#include "station/camera_loop.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/global.h"
#include "core/link_sys.h"
#include "core/logger.h"
#include "core/records.h"
#include "platform/seam.h"

bool CameraLoop::Start() {
  uint8_t idle = 0;
  if (!sys_.running.compare_exchange_strong(idle, 1)) return false;
  if (!Global::GetInstance().noBroadcast) sys_.CreateBroadcast();
  sys_.CreateBroadcast2();
  n = 0;
  delay_times = 0;
  lastSearch = 0;
  return true;
}

void CameraLoop::Stop() {
  KLOG(libkem::Warning, "Loop Stop");
  sys_.stopped = 1;
  corvel::sys::SleepMs(1000);
}

bool CameraLoop::Pass() {
  if (!sys_.running) return false;
  Global& g = Global::GetInstance();
  sys_.stopped = 0;
  ++n;
  KLOG(libkem::Info, "loop");
  try {
    // The steps that touch the station, the bridge or the access point run
    // only while no reconfiguration has them; the first pass after it picks
    // them up again. The claim ends before the pass's sleep.
    StationClaim station(sys_, LinkSys::StationUser::Loop);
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
        Velmo_Get_IPaddr("br0", ip);
        if (ip[0] != '\0' && !InBridge("p2p0")) {
          KLOG(libkem::Warning, "add p2p to br0");
          BridgeAdd("p2p0");
        }
        if (g.rootMode) RootApCheck();
      }
      DisconnectWatch();
    }
    Announce();
    if (station.held() && n % 15 == 0 && !Upkeep())
      return true;  // the pass ends here, without its sleep
    if (n % 60 == 0 && !g.noBroadcast) sys_.WriteNetStruct();
  } catch (const std::exception& e) {
    KLOG(libkem::Error, "[corvel]camera loop: %s", e.what());
  }
  corvel::sys::SleepMs(1000);
  return true;
}

void CameraLoop::WiredWatch() {
  Global& g = Global::GetInstance();
  if (Velmo_Detect_Ethtool("eth0") == sys_.ethState) return;
  sys_.Advertise(sys_.apControl.level, 0.0);
  const int link = Velmo_Detect_Ethtool("eth0");
  const int32_t before = sys_.ethState.exchange(link);
  if (link == 0) {
    // Wired link: bit 0x0001 set, every other bit cleared.
    g.linkStatus = 0x0001u;
    const uint32_t word = 0x0001u;
    KLOG(libkem::Warning, "ETH0 ONLINE.LinkStatus = 0x%04X", word);
    sys_.eventCb(CORVEL_EVENT_ETH_UP);
    g.linkReady = 1;
  } else if (link == -1 && before != -2) {  // no cable at boot is no loss of link
    const uint32_t word = g.linkStatus.fetch_and(~0x0001u) & ~0x0001u;
    KLOG(libkem::Warning, "ETH0 OFFLINE.LinkStatus = 0x%04X", word);
    sys_.staLinked = 0;
    if (InBridge("eth0")) BridgeDel("eth0");
    if (g.rootMode) {
      sys_.SendRepeaterOffline();
      ApConfig current{};
      ReadApSettings(&current);
      if (current.channel == 38) FallBack(false);
    }
  }
  if (sys_.ethState == 0) {
    if (!g.ethBridge) {
      KLOG(libkem::Warning, "SetIP eth0");
      sys_.setIpCb("eth0");
      sys_.eventCb(CORVEL_EVENT_ADDRESSED);
    } else {
      sys_.go();
    }
  }
}

bool CameraLoop::SearchDue() const {
  const int64_t period = std::llabs(static_cast<int64_t>(Global::GetInstance().checkPeriod.load()));
  return period != 0 && static_cast<int64_t>(n) - lastSearch >= period;
}

void CameraLoop::UplinkCheck() {
  Global& g = Global::GetInstance();
  if (SearchDue() && !g.rootMode && sys_.staLinked == 0 && (sys_.ethState != 0 || !g.ethBridge)) {
    lastSearch = n;
    sys_.go();
  }
  if (sys_.staLinked != 1) return;
  const int status = Velmo_Check_StaLinkStatus();
  if (status == 0) return;
  KLOG(libkem::Error, "WIFI WAS DISCONNECT RET=%d", status);
  if (g.rootMode) return;
  sys_.staLinked = 0;
  KLOG(libkem::Error, "wifi was DISCONNECTED.");
  // Our access point stays up while we look for a parent, so its stations
  // are still with us when we join again (a restart, if the join needs
  // one, or the fall-back after disconnect-limit passes takes it down).
  // Meanwhile its beacons say "no path", so no new camera picks us.
  if (!g.noRepeat && !g.isConnectRepeater) sys_.Advertise(127, 0.0);
  Velmo_StaMode_Stop();
  lastSearch = n;
  sys_.go();
}

void CameraLoop::DisconnectWatch() {
  Global& g = Global::GetInstance();
  if (sys_.ethState == 0 || g.rootMode) return;
  if (sys_.staLinked == 1) {
    sys_.disconnectRounds = 0;
    g.linkReady = 1;
    return;
  }
  const int32_t rounds = ++sys_.disconnectRounds;
  KLOG(libkem::Info, "Wifi disconnect times:%d:%d", rounds, static_cast<int>(g.linkReady.load()));
  if (rounds != g.disconnectLimit) return;
  uint8_t ready = 1;
  if (g.linkReady.compare_exchange_strong(ready, 0)) FallBack(true);
  sys_.disconnectRounds = 0;
}

void CameraLoop::Announce() {
  Global& g = Global::GetInstance();
  if (!EveryNth(n, g.announcePeriod) || g.noBroadcast) return;
  NodeAnnounce msg{};
  std::memcpy(msg.tag, kNodeAnnounceTag, sizeof msg.tag);
  char text[18] = {};
  Velmo_Get_MacAddr(text, g.apIfName.c_str(), sizeof text);
  WifiApControl::getMac(text, msg.mac);
  sys_.staControl.parentBssid(msg.parent);
  msg.mode = g.rootMode ? 1 : 0;
  unsigned char wire[kNodeAnnounceSize];
  EncodeNodeAnnounce(msg, wire);
  sys_.sendpacket(reinterpret_cast<char*>(wire), kNodeAnnounceSize);
}

void CameraLoop::FallBack(bool withLog) {
  sys_.eventCb(CORVEL_EVENT_AP_CHANGING);
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();
  if (withLog) KLOG(libkem::Error, "Wifi disconnect log,change AP");
  WriteApSettings(CopyApConfig());
  Velmo_ApMode_Start();  // waits for the stopped hostapd to let go of the interface
  sys_.Advertise(sys_.apControl.level, 0.0);
  sys_.apIpCb("p2p0");
  if (Velmo_Check_Ap() == 0) sys_.eventCb(CORVEL_EVENT_AP_UP);
  if (InBridge("p2p0")) BridgeDel("p2p0");
  if (InBridge("wlan0")) BridgeDel("wlan0");
}

int LinkSys::loop() {
  if (running) return CORVEL_E_BUSY;
  std::lock_guard<std::mutex> one(loopLock);  // a loop still winding down ends first
  CameraLoop passes(*this);
  if (!passes.Start()) return CORVEL_E_BUSY;
  while (passes.Pass()) {
  }
  passes.Stop();
  return CORVEL_OK;
}
