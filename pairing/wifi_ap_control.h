// WifiApControl: the access-point side of a node. The constructor loads the
// driver, names and configures the access point, waits for wlan0 and builds
// the bridge; the object remembers what the node last advertised.
#pragma once

#include <atomic>
#include <cstdint>

#include "corvel.h"
#include "pairing/pri_data.h"

class NodeState;

class WifiApControl {
 public:
  // Holds Global.lock throughout. Throws corvel::Error
  // "[corvel]wifi init failed!\n" when the driver does not come up and
  // "set error Channel !!!" when the channel is not 1..14 or 38.
  WifiApControl();
  WifiApControl(const WifiApControl&) = delete;
  WifiApControl& operator=(const WifiApControl&) = delete;

  // What the loops last advertised. Written under Global.lock by the
  // advertisers; atomics so that lock-free readers (GetWifiLevel, the
  // loop's "current level") see whole values.
  std::atomic<int32_t> level{kNoLevel};
  std::atomic<int32_t> status{0};
  std::atomic<double> relation{0.0};

  // Builds the beacon payload from the hostapd settings and the pairing key
  // and inserts it through the driver. Callers hold Global.lock.
  void SetPriData(int level, int status, double relation);

  // Stores level, the access point's status and relation and inserts the
  // payload, under Global.lock (which the caller must not hold).
  void Advertise(int level, double relation);

  // MAC text ("%02X:..." or the space-padded "%2X:..." form) to 6 bytes.
  // Each field's first two characters are the nibbles; any character that is
  // not a hexadecimal digit counts as 0; missing fields give 0.
  static void getMac(const char* text, unsigned char* mac);

  // MAC of Global.apIfName into mac[6]; returns 6.
  int GetMacAddr(unsigned char* mac);
};

// Writes an ApConfig into the hostapd configuration (special 0, name
// broadcast): Velmo_Set_ApSsid's result. Names and passphrases of 32
// characters are passed terminated.
int WriteApSettings(const ApConfig& ap);
// Reads the hostapd configuration into *ap (fields whose key is missing keep
// their value; the hidden setting is dropped): Velmo_Get_ApSsid's result.
int ReadApSettings(ApConfig* ap);
// Global.repeaterApConfig updated with what the hostapd configuration holds
// (keys it lacks keep their value); returns the updated record.
ApConfig FollowApSettings();

// Pauses of a switch back to the own access point: the repeater-offline
// listener gives the root that sent the message time for its own switch.
struct ApSwitchPauses {
  int beforeStopMs = 0;
  int afterStopMs = 0;
  int beforeStartMs = 0;
};

// Moves the access point back to the node's own settings (Global.apConfig)
// and tells the application: AP_CHANGING, hostapd stopped when it runs,
// `note` logged (when given), the settings written, hostapd started, the
// payload without path quality (relation 0), p2p0 handed to apIpCb, AP_UP
// when hostapd runs, and the access point and station out of the bridge.
void BackToOwnAccessPoint(NodeState& node, WifiApControl& ap, const char* note = nullptr,
                          ApSwitchPauses pauses = {});

// Bridge "br0" membership through the platform layer.
bool InBridge(const char* ifname);  // Velmo_Check_BridgeInterface == 0
int BridgeAdd(const char* ifname);  // Velmo_Bridge_Add
int BridgeDel(const char* ifname);  // Velmo_Bridge_Del
// Rebuilds the bridge as the access point plus one uplink (the station or
// the wired port): every member taken out, then p2p0 and uplink added.
void BridgeWith(const char* uplink);
