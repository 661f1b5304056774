// The camera loop, one pass at a time: Start() sets running and starts the
// listeners, Pass() runs one pass (with its one-second sleep), Stop() marks
// the loop ended. The repeater upkeep of every 15th pass and the root
// access-point check of every 5th pass live in repeater_upkeep.cpp.
#pragma once

#include <cstdint>

class Broadcaster;
class Cfg;
class NodeState;
class WifiApControl;
class WifiStaControl;

// What the camera loop and the first connection work with.
struct CameraParts {
  NodeState& node;
  Cfg& config;
  WifiApControl& ap;
  WifiStaControl& sta;
  Broadcaster& broadcast;
};

// The station has joined a parent: sets the station bit of the link status
// (logged), so that GetLinkStatus reports the link, and enters Linked.
void EnterLinked(NodeState& node, const char* why);

// A parent joined after its key check belongs to the kit: while
// registrations are open it goes into the paired-device table at once, as
// its announcement would put it there a few passes later. Until then a table
// that registered other nodes first would leave the parent out of every
// search, and a parent that moves (a new channel) before it has announced
// itself could never be found again.
void RegisterParent(const CameraParts& parts);

// The first connection: a camera without a working uplink becomes a root
// (wired link with bridging, or rootMode) or scans, joins the best parent
// and bridges.
void FirstConnection(const CameraParts& parts);

class CameraLoop {
 public:
  explicit CameraLoop(const CameraParts& parts) : parts_(parts) {}

  // false when a loop already runs (nothing touched). Sets running
  // atomically, starts the listeners, n = 0, delay_times = 0.
  bool Start();
  // One pass. false when running is clear: nothing was done and the caller
  // calls Stop().
  bool Pass();
  // "Loop Stop", stopped = 1, one second.
  void Stop();

  int32_t n = 0;            // pass counter, grows at the start of every pass
  int32_t delay_times = 0;  // evidence for a parent change
  // Pass of the last search for a parent (go() without uplink); the next
  // one comes checkPeriod passes later, so a period grown after rejected
  // keys really spaces the searches out. A camera that has not searched
  // since the loop started searches at its first pass: waiting a whole
  // period after power-up only delays the tree.
  int32_t lastSearch = 0;
  bool searched = false;
  // True when the uplink check may search at pass n.
  bool SearchDue() const;

  // Steps of a pass, public for the unit tests.
  // Follows the wired port: a cable makes the camera a root (or hands eth0
  // to the application), its loss clears the wired bit.
  void WiredWatch();
  // Looks for a parent when due and there is no uplink; notices a lost link.
  void UplinkCheck();
  // Counts passes without uplink and falls back to the own access point
  // after disconnectLimit of them.
  void DisconnectWatch();
  // The camera's announcement, every announcePeriod passes.
  void Announce();
  // Falls back to the own access point with Global.apConfig; withLog adds
  // "Wifi disconnect log,change AP" (disconnect watch).
  void FallBack(bool withLog);
  // 15-pass upkeep with parent re-selection; false when it ends the pass.
  bool Upkeep();
  // 5-pass root access-point check.
  void RootApCheck();
  // Steps of the pass table that are more than one call.
  bool WiredStep();      // the wired watch when ethDetect is set
  bool BridgeCheck();    // p2p0 back into an addressed bridge; a root's access point
  bool DeviceMapStep();  // the device map file, unless broadcasts are off
  // Every pass: a linked repeater whose access point died (hostapd gone)
  // starts it again. true when it did.
  bool KeepRepeating();

 private:
  void BeaconRefresh();
  bool waitingForReconfig_ = false;  // the last pass found the station reconfiguring
  bool Reselect();
  CameraParts parts_;
};

// The whole camera loop on the caller's thread: runs passes until running is
// cleared; CORVEL_E_BUSY at once when a loop already runs, else 0. A call
// made while a cancelled loop is still finishing its pass waits for it.
int RunCameraLoop(const CameraParts& parts);
