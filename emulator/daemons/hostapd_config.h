// hostapd.conf reader of the emulated hostapd: the settings it serves and the
// checks a hostapd makes before it brings an access point up.
#pragma once

#include <string>
#include <vector>

namespace corvel_emu {

struct HostapdConfig {
  std::string interface;
  std::string driver;
  std::string ssid;        // raw bytes, 1..32
  char hwMode = 'b';       // 'a', 'b' or 'g'
  int channel = 1;         // 0 = automatic choice
  int wpa = 0;             // bit 0: WPA, bit 1: WPA2
  std::string passphrase;  // 8..63 characters when set
  std::string pskHex;      // 64 hex digits when a raw PSK is given
  int ignoreBroadcastSsid = 0;
  int beaconInt = 100;
  std::string htCapab;
  std::string ctrlInterface;
};

struct HostapdConfigResult {
  bool ok = false;
  HostapdConfig config;
  std::vector<std::string> errors;  // hostapd-like messages, one per problem
};

// Parses the text of a hostapd.conf and validates it. Messages never carry
// the passphrase.
HostapdConfigResult parseHostapdConfig(const std::string& text);

// True when `channel` is a primary channel the emulated chip offers in
// `hwMode` ('a': 5 GHz, 'b'/'g': 2.4 GHz).
bool channelValidForMode(char hwMode, int channel);

}  // namespace corvel_emu
