// Exported functions of the paired-device table.
#include <cstring>
#include <exception>
#include <mutex>

#include "core/errors.h"
#include "core/global.h"
#include "node/link_sys.h"
#include "core/logger.h"
#include "core/reentry.h"
#include "platform/seam.h"

namespace {

// Runs a table change; a failed save becomes CORVEL_E_SAVE (logged), the
// in-memory change is kept.
template <typename F>
int Saving(F change) {
  return corvel::Guarded("table change", CORVEL_E_INTERNAL, change);
}

// A change of the table made from inside its own save callback would wait
// for the change that called it.
bool InsideTableChange() { return corvel::Marked(corvel::kMarkTableSave); }

}  // namespace

extern "C" {

CORVEL_API int WifiGetMacArray(unsigned char* macs84) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  if (!macs84) return CORVEL_E_INVALID_ARG;
  return sys->config.GetMacAry(macs84);
}

CORVEL_API int WifiDelMacArray(int type) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  if (InsideTableChange()) return CORVEL_E_BUSY;
  corvel::sys::SleepMs(1000);
  return Saving([&] {
    if (type == 0)
      sys->config.CleanMacAry();
    else
      sys->config.CleanRouteMacAry(type);
    return CORVEL_OK;
  });
}

CORVEL_API int WifiDelMac2MacArray(unsigned char* mac) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  if (!mac) return CORVEL_E_INVALID_ARG;
  if (InsideTableChange()) return CORVEL_E_BUSY;
  return Saving([&] { return sys->config.DelMac2MacArray(mac); });
}

CORVEL_API int UpdateCustomMacDb(unsigned char* macs84) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  if (!macs84) return CORVEL_E_INVALID_ARG;
  if (InsideTableChange()) return CORVEL_E_BUSY;
  KLOG(libkem::Info, "UpdateCustomMacDb = ");
  int result = CORVEL_FAIL;  // no valid MAC: nothing added
  for (int i = 0; i < CORVEL_MAX_DEVICES; ++i) {
    const unsigned char* m = macs84 + i * 6;
    KLOG(libkem::Info, "%X:%X:%X:%X:%X:%X", m[0], m[1], m[2], m[3], m[4], m[5]);
    if (!Cfg::IsValidMac(m)) {
      KLOG(libkem::Info, "mac 0");
      continue;
    }
    WifiCfg entry;
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.mac, m, 6);
    result = Saving([&] { return sys->config.Update_Cfg(entry); });
    if (result == CORVEL_E_SAVE) return result;
  }
  return result;
}

}  // extern "C"
