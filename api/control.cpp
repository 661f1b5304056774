// Exported control functions: the loops, the pairing access point,
// cancellation, network pairing and teardown.
#include <cstdio>

#include "core/names.h"
#include "core/errors.h"
#include "core/global.h"
#include "node/link_sys.h"
#include "core/logger.h"
#include "core/reentry.h"
#include "platform/seam.h"

namespace {

// The pairing access point when nothing is paired and no cable is in;
// otherwise the access point only while the station has no link.
int Start(LinkSys& node) {
  Global& g = Global::GetInstance();
  const uint32_t paired = node.config.Count();
  const bool wired = Velmo_Detect_Ethtool(kWiredIfName) != -1;  // a query error counts as link
  if (paired == 0 && !wired) {
    node.eventCb(CORVEL_EVENT_AP_CHANGING);
    Velmo_ApMode_Start();
    if (Velmo_Check_Ap() == 0) {
      node.eventCb(CORVEL_EVENT_AP_UP);
      node.apIpCb(kApIfName);
      BridgeDel(kApIfName);
      BridgeDel(kStaIfName);
    }
    g.linkReady = 0;
    return CORVEL_OK;
  }
  if (Velmo_Check_StaLinkStatus() != 0) {
    Velmo_ApMode_Start();
    if (Velmo_Check_Ap() == 0) BridgeDel(kApIfName);
  }
  g.linkReady = 1;
  return CORVEL_OK;
}

}  // namespace

extern "C" {

// A loop needs a thread of its own: run from inside a callback it would
// keep the library's thread (and whatever it holds) for ever.
CORVEL_API int CorvelNVRLoop(void) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  if (corvel::Marked(corvel::kMarkCallback)) return CORVEL_E_BUSY;
  corvel::MarkScope mark(corvel::kMarkLoopThread);
  return corvel::Guarded("recorder loop ended", CORVEL_E_INTERNAL,
                         [sys] { return sys->NVRloop(); });
}

CORVEL_API int CorvelIPCLoop(void) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  if (corvel::Marked(corvel::kMarkCallback)) return CORVEL_E_BUSY;
  corvel::MarkScope mark(corvel::kMarkLoopThread);
  return corvel::Guarded("camera loop ended", CORVEL_E_INTERNAL, [sys] { return sys->loop(); });
}

CORVEL_API int CorvelStart(void) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  return corvel::Guarded("CorvelStart failed", CORVEL_E_INTERNAL, [sys] { return Start(*sys); });
}

CORVEL_API int CorvelCancel(void) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  sys->running = 0;
  // Inside a callback the loop may be this very thread, or wait for what
  // this thread holds: ask it to stop and return without waiting.
  if (corvel::Marked(corvel::kMarkCallback | corvel::kMarkLoopThread)) return CORVEL_OK;
  corvel::sys::SleepMs(1000);
  for (int i = 0; i < 10 && !sys->stopped; ++i) {
    corvel::sys::SleepMs(1000);
    std::printf("delay,%d,%d\n", sys->running.load(), sys->stopped.load());
  }
  return CORVEL_OK;
}

CORVEL_API void WifiNetPairing(void) {
  if (LinkSys* sys = LinkSys::Instance()) sys->netPairing = 1;
}

CORVEL_API void WifiStopNetPairing(void) {
  if (LinkSys* sys = LinkSys::Instance()) sys->netPairing = 0;
}

CORVEL_API int CorvelDestroy(void) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  return corvel::Guarded("CorvelDestroy failed", CORVEL_E_INTERNAL, [] {
    Velmo_ApMode_Stop();
    Velmo_StaMode_Stop();
    BridgeDel(kApIfName);
    BridgeDel(kWiredIfName);
    BridgeDel(kStaIfName);
    system_cmd("ifconfig br0 down");
    system_cmd("brctl delbr br0");
    return Velmo_Wifi_uInit();
  });
}

}  // extern "C"
