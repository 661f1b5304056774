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

  ApConfig ap = CopyRepeaterApConfig();
  ReadApSettings(&ap);
  StoreRepeaterApConfig(ap);
  WriteApSettings(ap);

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
  NodeAnnounce msg{};
  std::memcpy(msg.tag, kNodeAnnounceTag, sizeof msg.tag);
  char text[18] = {};
  Velmo_Get_MacAddr(text, Global::GetInstance().apIfName.c_str(), sizeof text);
  WifiApControl::getMac(text, msg.mac);
  parts_.parentBssid(msg.parent);
  msg.mode = 0;
  unsigned char wire[kNodeAnnounceSize];
  EncodeNodeAnnounce(msg, wire);
  const int fd = parts_.broadcast.bcastSock;
  if (fd > 0)
    parts_.broadcast.Broadcast(fd, wire, kNodeAnnounceRecorderSize, Broadcaster::kAnnouncePort);
}

void NvrLoop::HealthCheck() {
  std::unique_lock<std::mutex> guard(Global::GetInstance().operationLock, std::try_to_lock);
  if (!guard.owns_lock()) return;  // one-key pairing moves the access point: check next time
  StationClaim station(parts_.node, NodeState::StationUser::Loop);
  if (!station.held()) return;  // a reconfiguration owns the access point now
  if (Velmo_Check_Ap() != 0) {
    Velmo_ApMode_Stop();
    Velmo_ApMode_Start();
  }
}

bool NvrLoop::Pass() {
  Global& g = Global::GetInstance();
  try {
    KLOG(libkem::Info, "loop");
    if (n % 10 == 0) {
      if (!g.noBroadcast) Announce();
      HealthCheck();
    }
    if (n % 15 == 0) parts_.ap.Advertise(1, 1.0);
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
