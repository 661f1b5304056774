// LinkSys: the one object of the process, composing a node from its rooms:
// the paired-device table, the access-point side (pairing/), the station
// side (station/), the broadcast protocol and the state they share
// (core/node_state.h). CorvelInit creates it, every exported function
// reaches it through LinkSys::Instance(), and it lives until the process
// ends (the detached listener threads keep a pointer).
//
// Locks, outermost first: configLock, then Global.lock, then the platform
// mutex (taken inside the platform functions). The paired-device table has
// its own leaf lock inside Cfg; the device map has its own leaf lock; the
// parent record of staControl has its own leaf lock.
//
// Shared records of Global: apConfig and repeaterApConfig are read and
// written under Global.lock (core/global.h has the copy helpers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/cfg.h"
#include "core/node_state.h"
#include "corvel.h"
#include "pairing/broadcast.h"
#include "pairing/nvr_loop.h"
#include "pairing/one_key.h"
#include "pairing/wifi_ap_control.h"
#include "station/camera_loop.h"
#include "station/wifi_sta_control.h"

class LinkSys : public NodeState, public Broadcaster {
 public:
  using IoFn = std::function<int(char*, unsigned int)>;

  // Written to standard error by every CorvelInit call and logged once the
  // log sink is open.
  static constexpr char kBanner[] = "[libcorvel][v]libcorvel version 2.1 date 202010291120\n";

  // Loads the table, brings the access-point side up (may throw
  // corvel::Error "[corvel]wifi init failed!\n" or "set error Channel
  // !!!"), starts station mode unless rootMode, opens the log sink, and hands
  // "br0" to setIp when the station link is already up.
  LinkSys(IoFn save, IoFn load, IfFn setIp, IfFn apIp, PairedFn paired, EventFn event);
  LinkSys(const LinkSys&) = delete;
  LinkSys& operator=(const LinkSys&) = delete;

  // ---- the process-wide instance pointer (null until CorvelInit succeeded)
  static LinkSys* Instance();
  // CorvelInit only: publish the newly built object (never replaced).
  static void Install(LinkSys* sys);
  // Unit tests only: make `sys` the instance (not owned).
  static void SetInstanceForTest(LinkSys* sys);
  // Unit tests only: forget the instance; deletes it when CorvelInit made it.
  static void ResetInstanceForTest();

  // The table first: the controls below are built with it.
  Cfg config;
  WifiApControl apControl;
  WifiStaControl staControl;

  // Store level/status/relation in apControl and insert the payload, under
  // Global.lock (must not be held by the caller).
  void Advertise(int level, double relation) { apControl.Advertise(level, relation); }

  // ---- loops, one pass about every second on the caller's thread until
  // running is cleared; CORVEL_E_BUSY at once when a loop already runs,
  // else 0. A call made while a cancelled loop is still finishing its pass
  // waits for it.
  int NVRloop() { return RunRecorderLoop(Recorder()); }
  int loop() { return RunCameraLoop(Camera()); }
  // The camera's first connection (see station/camera_loop.h).
  void go() { FirstConnection(Camera()); }

  // What each room works with, taken from this node.
  CameraParts Camera() { return CameraParts{*this, config, apControl, staControl, *this}; }
  RecorderParts Recorder();
  OneKeyParts OneKey();
};
