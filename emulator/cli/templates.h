// Configuration templates seeded into a node's configuration directory.
#pragma once

namespace corvel_emu {

// Holds every line the library rewrites (it never adds lines), active or
// commented as it expects, and no earlier line mentioning "channel".
constexpr const char kHostapdTemplate[] =
    "interface=p2p0\n"
    "driver=nl80211\n"
    "ctrl_interface=/var/run/hostapd\n"
    "ctrl_interface_group=0\n"
    "ssid=corvel\n"
    "hw_mode=g\n"
    "channel=6\n"
    "#ht_capab=[HT40-]\n"
    "#beacon_int=200\n"
    "ieee80211n=1\n"
    "wmm_enabled=1\n"
    "ignore_broadcast_ssid=0\n"
    "auth_algs=1\n"
    "wpa=2\n"
    "wpa_passphrase=changeme\n"
    "wpa_key_mgmt=WPA-PSK\n"
    "rsn_pairwise=CCMP\n"
    "#special=0\n";

// First line is the control directory; one network block whose lines start
// at the beginning of the line.
constexpr const char kWpaSupplicantTemplate[] =
    "ctrl_interface=/var/run/wpa_supplicant\n"
    "update_config=1\n"
    "network={\n"
    "#ssid=\n"
    "#psk=\n"
    "key_mgmt=NONE\n"
    "scan_ssid=1\n"
    "}\n";

constexpr const char* kModuleFiles[] = {"qx7180c_wifi_usb.ko", "llc.ko", "stp.ko", "bridge.ko"};

}  // namespace corvel_emu
