/*
 * Builds the process's single LinkSys and keeps the pointer through which other code reaches it.
 * The constructor starts station mode unless rootMode is set, opens the log sink, logs the banner,
 * and enters Linked when the station link is already up. Install pairs a release store with the
 * acquire load in Instance, and the owned flag decides whether ResetInstanceForTest deletes the
 * object. Recorder and OneKey bundle this node's parts with lambdas that capture this.
 */
#include "node/link_sys.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "core/names.h"
#include "core/global.h"
#include "core/logger.h"

namespace {

std::atomic<LinkSys*> g_instance{nullptr};
// True when g_instance was built by CorvelInit (then owned by the process).
std::atomic<bool> g_instanceOwned{false};

}  // namespace

LinkSys::LinkSys(IoFn save, IoFn load, IfFn setIp, IfFn apIp, PairedFn paired, EventFn event)
    : NodeState(std::move(setIp), std::move(apIp), std::move(paired), std::move(event)),
      Broadcaster(*this, config, apControl),
      config(std::move(save), std::move(load)),
      apControl(),
      staControl(&config) {
  Global& g = Global::GetInstance();
  if (!g.rootMode) Velmo_StaMode_Start();

  libkem::Logger& log = libkem::Logger::GetInstance();
  if (!g.logFilePath.empty())
    log.OpenLogFile(g.logFilePath.c_str(), g.logLevel);
  else
    log.UseStream(stderr, g.logLevel);
  KLOG(libkem::Error, "%s", kBanner);

  // Zero is treated as an already linked station, so setIp gets the bridge name before any loop
  // runs.
  if (Velmo_Check_StaLinkStatus() == 0) {
    KLOG(libkem::Warning, "SetIP br0");
    if (setIpCb) setIpCb(kBridgeName);
    EnterState(CameraState::Linked, "station already linked at start");
  }
}

LinkSys* LinkSys::Instance() { return g_instance.load(std::memory_order_acquire); }

void LinkSys::Install(LinkSys* sys) {
  // The owned flag is set before the pointer is published.
  g_instanceOwned.store(true);
  g_instance.store(sys, std::memory_order_release);
}

void LinkSys::SetInstanceForTest(LinkSys* sys) {
  // A previously installed, owned object is deleted first, and the owned flag is left false, so
  // the test object is never deleted here.
  ResetInstanceForTest();
  g_instance.store(sys, std::memory_order_release);
}

void LinkSys::ResetInstanceForTest() {
  LinkSys* old = g_instance.exchange(nullptr);
  // Both values are swapped out atomically, so two resets cannot delete the same object twice.
  if (g_instanceOwned.exchange(false)) delete old;
}

RecorderParts LinkSys::Recorder() {
  return RecorderParts{*this, apControl, *this,
                       [this](unsigned char* bssid) { staControl.parentBssid(bssid); }};
}

OneKeyParts LinkSys::OneKey() {
  return OneKeyParts{*this, config, apControl, [this] { staControl.DisConnect(); }};
}
