// One-key pairing, run on the caller's thread (see one_key.cpp).
#pragma once

#include <functional>

class Cfg;
class NodeState;
class WifiApControl;

// What one-key pairing works with.
struct OneKeyParts {
  NodeState& node;
  Cfg& config;
  WifiApControl& ap;
  // Leaves the parent before the access point moves to the pairing channel.
  std::function<void()> disconnectStation;
};

// The number of devices newly paired, 0 when only known devices were heard,
// -1 when none; CORVEL_E_BUSY when a run is already under way. A failed
// save of the table ends the run with the save error thrown (the access
// point is moved back first).
int RunOneKeyPairing(const OneKeyParts& parts, int passes);
// Ends the listening of a run at its next pass.
void StopOneKeyPairing();
