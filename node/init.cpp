// CorvelInit: copies the init record into Global and creates the LinkSys
// object of the process.
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/global.h"
#include "core/logger.h"
#include "corvel.h"
#include "node/link_sys.h"
#include "pairing/smart_link.h"

namespace {

bool Terminated(const char* s, size_t cap) { return std::memchr(s, '\0', cap) != nullptr; }

// Everything CorvelInit refuses before it changes anything.
bool RecordUsable(const CorvelInitParam* p) {
  if (!p) return false;
  if (!p->saveCb || !p->loadCb || !p->setIpCb || !p->packetCb || !p->apIpCb || !p->pairedCb ||
      !p->eventCb)
    return false;
  // Texts used as NUL-terminated strings must end inside their arrays.
  return Terminated(p->apIfName, sizeof p->apIfName) &&
         Terminated(p->logFilePath, sizeof p->logFilePath) &&
         Terminated(p->koPath, sizeof p->koPath) && Terminated(p->confPath, sizeof p->confPath);
}

void CopySettings(const CorvelInitParam& p) {
  Global& g = Global::GetInstance();
  g.apIfName = p.apIfName;
  g.logFilePath = p.logFilePath;
  g.fwDebug = p.fwDebug;
  g.txPowerCtrl = p.txPowerCtrl;
  g.rootMode = p.rootMode;
  g.isConnectRepeater = p.isConnectRepeater;
  g.noBroadcast = p.noBroadcast;
  g.ethBridge = p.ethBridge;
  g.payloadEncrypted = p.payloadEncrypted;
  g.ethDetect = p.ethDetect;
  g.repeater5g = p.repeater5g;
  g.reselectLimit = p.reselectLimit;
  g.disconnectLimit = p.disconnectLimit;
  g.maxLevel = p.maxLevel;
  g.logLevel = p.logLevel;
  g.connectFailures = 0;
  KLOG(libkem::Info, "IsConnectRepeater:%d.", g.isConnectRepeater);
  std::memcpy(g.koPath, p.koPath, sizeof g.koPath);
  std::memcpy(g.confPath, p.confPath, sizeof g.confPath);
  std::memcpy(g.pairKey, p.pairKey, sizeof g.pairKey);
  {
    std::lock_guard<std::mutex> guard(g.lock);
    g.apConfig = p.apConfig;
    g.repeaterApConfig = p.apConfig;
  }
  g.announcePeriod = p.announcePeriod;
  g.noRepeat = p.noRepeat;
}

}  // namespace

extern "C" CORVEL_API int CorvelInit(const CorvelInitParam* param) {
  std::fputs(LinkSys::kBanner, stderr);
  // Serialises concurrent first calls; CorvelInit must finish before any
  // other function is called anyway.
  static std::mutex initLock;
  std::lock_guard<std::mutex> guard(initLock);
  if (LinkSys::Instance()) return CORVEL_FAIL;
  if (!RecordUsable(param)) return CORVEL_E_INVALID_ARG;

  CopySettings(*param);
  const CorvelInitParam& p = *param;
  LinkSys* sys = nullptr;
  try {
    sys = new LinkSys(LinkSys::IoFn(p.saveCb), LinkSys::IoFn(p.loadCb), LinkSys::IfFn(p.setIpCb),
                      LinkSys::IfFn(p.apIpCb), LinkSys::PairedFn(p.pairedCb),
                      LinkSys::EventFn(p.eventCb));
  } catch (const std::exception& e) {
    // The logger may have no sink yet (it is opened late in the
    // constructor), so the failure also goes to standard error.
    std::string what = e.what();
    if (!what.empty() && what.back() == '\n') what.pop_back();
    KLOG(libkem::Error, "[corvel]init failed: %s", what.c_str());
    std::fprintf(stderr, "[corvel]init failed: %s\n", what.c_str());
    const auto* known = dynamic_cast<const corvel::Error*>(&e);
    return known ? known->code() : CORVEL_E_INTERNAL;
  } catch (...) {
    KLOG(libkem::Error, "[corvel]init failed: unknown error");
    std::fprintf(stderr, "[corvel]init failed: unknown error\n");
    return CORVEL_E_INTERNAL;
  }
  sys->staControl.qualityLogGain = p.qualityLogGain;
  sys->staControl.qualityRssiGain = p.qualityRssiGain;
  sys->staControl.qualityOffset = p.qualityOffset;
  sys->staControl.parentBonus = p.parentBonus;
  sys->staControl.levelPenalty = p.levelPenalty;
  PacketCallback() = p.packetCb;
  // Published before eventCb(0): the application may call the API from it.
  LinkSys::Install(sys);
  sys->eventCb(CORVEL_EVENT_INIT_DONE);
  return CORVEL_OK;
}
