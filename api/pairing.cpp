// Exported pairing functions: one-key pairing and monitor-mode smart link.
#include "core/errors.h"
#include "core/reentry.h"
#include "corvel.h"
#include "node/link_sys.h"
#include "pairing/one_key.h"
#include "pairing/smart_link.h"
#include "platform/seam.h"

extern "C" {

CORVEL_API int WifiOneKeyPairing(int passes) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  // From inside a change of the table (its save callback) the run would wait
  // for that change to end.
  if (corvel::Marked(corvel::kMarkTableSave)) return CORVEL_E_BUSY;
  return corvel::Guarded("one-key pairing ended", CORVEL_E_INTERNAL,
                         [&] { return RunOneKeyPairing(sys->OneKey(), passes); });
}

CORVEL_API void WifiStopOneKeyPairing(void) {
  if (LinkSys::Instance()) StopOneKeyPairing();
}

CORVEL_API int WifiSmartLinkStart(void) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  return corvel::Guarded("smart link start failed", CORVEL_E_INTERNAL, [&] {
    if (Velmo_Check_StaLinkStatus() == 0) sys->staControl.DisConnect();
    CorvelCancel();
    return smart_link::EnterMonitorMode();
  });
}

CORVEL_API int WifiSmartLnkCheckChannel(int channel) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  return corvel::Guarded("smart link channel failed", CORVEL_E_INTERNAL,
                         [&] { return smart_link::SetChannel(channel); });
}

CORVEL_API int WifiSmartLnkStop(void) {
  if (!LinkSys::Instance()) return CORVEL_E_NOT_INITIALISED;
  return corvel::Guarded("smart link stop failed", CORVEL_E_INTERNAL, [] {
    smart_link::LeaveMonitorMode();
    return CorvelIPCLoop();  // CORVEL_E_BUSY from inside a callback
  });
}

}  // extern "C"

CORVEL_API void* Monitor_package_recv(void* /*unused*/) {
  if (!LinkSys::Instance()) return nullptr;
  if (corvel::Marked(corvel::kMarkCallback)) return nullptr;  // it never returns
  corvel::Guarded("capture ended", [] { smart_link::Capture(); });
  return nullptr;
}
