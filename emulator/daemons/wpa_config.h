// wpa_supplicant.conf reader of the emulated wpa_supplicant, and the network
// fields shared with the control interface (SET_NETWORK / GET_NETWORK).
#pragma once

#include <string>
#include <vector>

namespace corvel_emu {

struct WpaNetwork {
  int id = 0;
  std::string ssid;  // raw bytes
  bool hasSsid = false;
  std::string passphrase;    // from psk="..."
  std::string pskHex;        // from psk=<64 hex digits>
  bool keyMgmtNone = false;  // key_mgmt contains only NONE
  bool keyMgmtPsk = true;    // key_mgmt allows WPA-PSK (the default)
  std::string bssid;         // "aa:bb:cc:dd:ee:ff" restriction, empty = any
  bool scanSsid = false;     // probe for hidden networks
  bool disabled = false;
  int priority = 0;

  bool hasKey() const { return !passphrase.empty() || !pskHex.empty(); }
  // An open network: key_mgmt=NONE.
  bool open() const { return keyMgmtNone; }
};

struct WpaConfig {
  std::string ctrlInterface;  // directory of the control sockets
  std::string ctrlGroup;
  std::vector<WpaNetwork> networks;
};

struct WpaConfigResult {
  bool ok = false;
  WpaConfig config;
  std::vector<std::string> errors;  // never carry a passphrase
};

WpaConfigResult parseWpaConfig(const std::string& text);

// Sets one network field from its configuration-file value form (e.g.
// ssid "\"name\"", psk "\"secret\"", key_mgmt NONE). Returns an error text,
// empty on success. Never quotes the value in the error.
std::string setNetworkField(WpaNetwork& net, const std::string& field, const std::string& value);

// Value of a field as GET_NETWORK reports it; false for unknown or unset
// fields. The passphrase reads as "*".
bool getNetworkField(const WpaNetwork& net, const std::string& field, std::string& out);

}  // namespace corvel_emu
