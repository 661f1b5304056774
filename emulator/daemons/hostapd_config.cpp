/*
 * Parses hostapd-style configuration text into a HostapdConfig and collects every problem as a
 * message, without stopping at the first. Each line that is not empty and not a comment must be
 * key=value with a key from knownKeys. Some keys are validated and stored, some are only checked
 * as integers, and the rest are accepted without effect. After the last line, checks across fields
 * require an interface and an SSID, a channel allowed for hw_mode, and a key when WPA uses PSK or
 * SAE. ok is true only when no message was recorded.
 */
#include "hostapd_config.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <set>

namespace corvel_emu {

namespace {

// Keys this hostapd understands. Unknown keys are rejected, as hostapd does.
const std::set<std::string>& knownKeys() {
  // Built once on first call and shared by every later lookup.
  static const std::set<std::string> keys = {
      "interface",
      "bridge",
      "driver",
      "logger_syslog",
      "logger_syslog_level",
      "logger_stdout",
      "logger_stdout_level",
      "ctrl_interface",
      "ctrl_interface_group",
      "ssid",
      "ssid2",
      "utf8_ssid",
      "country_code",
      "ieee80211d",
      "ieee80211h",
      "hw_mode",
      "channel",
      "chanlist",
      "beacon_int",
      "dtim_period",
      "max_num_sta",
      "rts_threshold",
      "fragm_threshold",
      "supported_rates",
      "basic_rates",
      "preamble",
      "macaddr_acl",
      "accept_mac_file",
      "deny_mac_file",
      "auth_algs",
      "ignore_broadcast_ssid",
      "wmm_enabled",
      "uapsd_advertisement_enabled",
      "wmm_ac_bk_cwmin",
      "wmm_ac_bk_cwmax",
      "wmm_ac_bk_aifs",
      "wmm_ac_bk_txop_limit",
      "wmm_ac_bk_acm",
      "wmm_ac_be_aifs",
      "wmm_ac_be_cwmin",
      "wmm_ac_be_cwmax",
      "wmm_ac_be_txop_limit",
      "wmm_ac_be_acm",
      "wmm_ac_vi_aifs",
      "wmm_ac_vi_cwmin",
      "wmm_ac_vi_cwmax",
      "wmm_ac_vi_txop_limit",
      "wmm_ac_vi_acm",
      "wmm_ac_vo_aifs",
      "wmm_ac_vo_cwmin",
      "wmm_ac_vo_cwmax",
      "wmm_ac_vo_txop_limit",
      "wmm_ac_vo_acm",
      "ap_max_inactivity",
      "skip_inactivity_poll",
      "disassoc_low_ack",
      "max_listen_interval",
      "ieee80211n",
      "ht_capab",
      "require_ht",
      "obss_interval",
      "ieee80211ac",
      "vht_capab",
      "vht_oper_chwidth",
      "vht_oper_centr_freq_seg0_idx",
      "require_vht",
      "ieee8021x",
      "eapol_version",
      "eap_server",
      "wpa",
      "wpa_psk",
      "wpa_passphrase",
      "wpa_psk_file",
      "wpa_key_mgmt",
      "wpa_pairwise",
      "rsn_pairwise",
      "wpa_group_rekey",
      "wpa_strict_rekey",
      "wpa_gmk_rekey",
      "wpa_ptk_rekey",
      "rsn_preauth",
      "ieee80211w",
      "wps_state",
      "ap_isolate",
      "bss_load_update_period",
      "noscan",
      "ht_coex",
      "send_probe_response",
      "beacon_rate",
  };
  return keys;
}

bool parseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol skips leading white space and accepts a sign, but any trailing character fails: "6"
  // passes, "6a" fails. Values outside the int range are refused.
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool isHex(const std::string& s) {
  // An empty string counts as hex, so callers check the length first.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// ssid2 forms: "quoted" or hex digits.
bool parseSsid2(const std::string& v, std::string& out) {
  // Text between quotes is kept as written. Otherwise an even count of hex digits is decoded in
  // pairs, so "636f" gives the bytes 0x63 and 0x6f.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    out = v.substr(1, v.size() - 2);
    return true;
  }
  if (v.size() % 2 != 0 || !isHex(v)) return false;
  out.clear();
  for (size_t i = 0; i < v.size(); i += 2)
    out.push_back(static_cast<char>(std::strtol(v.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

}  // namespace

bool channelValidForMode(char hwMode, int channel) {
  // b and g allow channels 1..14, a allows only the listed 5 GHz channels, and any other mode
  // allows none.
  if (hwMode == 'b' || hwMode == 'g') return channel >= 1 && channel <= 14;
  if (hwMode != 'a') return false;
  static const std::set<int> fiveGhz = {36,  38,  40,  42,  44,  46,  48,  52,  56,
                                        60,  64,  100, 104, 108, 112, 116, 120, 124,
                                        128, 132, 136, 140, 149, 153, 157, 161, 165};
  return fiveGhz.count(channel) != 0;
}

HostapdConfigResult parseHostapdConfig(const std::string& text) {
  HostapdConfigResult r;
  HostapdConfig& c = r.config;
  bool haveSsid = false;
  // Starts true, so WPA without a wpa_key_mgmt line still needs a passphrase or PSK; the last
  // wpa_key_mgmt line decides.
  bool haveKeyMgmtPsk = true;
  // Messages carry 1-based line numbers and keep the order in which they were found.
  auto fail = [&](int line, const std::string& msg) {
    r.errors.push_back("Line " + std::to_string(line) + ": " + msg);
  };

  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++lineNo;
    // Dropping a trailing CR lets CRLF files parse; a line is a comment only when '#' is its first
    // character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so a value may itself contain '='. The key is not trimmed, so "ssid
    // =x" reports the unknown key "ssid ".
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      fail(lineNo, "invalid line '" + line + "'");
      continue;
    }
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (!knownKeys().count(key)) {
      fail(lineNo, "unknown configuration item '" + key + "'");
      continue;
    }
    int n = 0;
    // A later line overrides an earlier one with the same key, and a rejected value keeps the
    // earlier one.
    if (key == "interface") {
      c.interface = value;
    } else if (key == "driver") {
      // An unknown driver is reported but still stored.
      if (value != "nl80211" && value != "wired" && value != "none")
        fail(lineNo, "invalid/unknown driver '" + value + "'");
      c.driver = value;
    } else if (key == "ctrl_interface") {
      c.ctrlInterface = value;
    } else if (key == "ssid" || key == "ssid2") {
      std::string s = value;
      if (key == "ssid2" && !parseSsid2(value, s)) {
        fail(lineNo, "invalid SSID '" + value + "'");
        continue;
      }
      // Length counts bytes after ssid2 decoding; plain ssid values are taken as written, quotes
      // included.
      if (s.empty() || s.size() > 32) {
        fail(lineNo, "invalid SSID '" + value + "'");
        continue;
      }
      c.ssid = s;
      haveSsid = true;
    } else if (key == "hw_mode") {
      if (value == "a" || value == "b" || value == "g")
        c.hwMode = value[0];
      else
        fail(lineNo, "unknown hw_mode '" + value + "'");
    } else if (key == "channel") {
      // acs_survey is stored as channel 0, which skips the channel check after the loop.
      if (value == "acs_survey")
        c.channel = 0;
      else if (!parseInt(value, n) || n < 0 || n > 255)
        fail(lineNo, "invalid channel '" + value + "'");
      else
        c.channel = n;
    } else if (key == "wpa") {
      if (!parseInt(value, n) || n < 0 || n > 3)
        fail(lineNo, "invalid wpa '" + value + "'");
      else
        c.wpa = n;
    } else if (key == "wpa_passphrase") {
      // Example: an 8-character passphrase passes, while a 5-character one reports length 5.
      if (value.size() < 8 || value.size() > 63) {
        fail(lineNo,
             "invalid WPA passphrase length " + std::to_string(value.size()) + " (expected 8..63)");
        continue;
      }
      c.passphrase = value;
    } else if (key == "wpa_psk") {
      if (value.size() != 64 || !isHex(value)) {
        fail(lineNo, "Invalid PSK");
        continue;
      }
      c.pskHex = value;
    } else if (key == "wpa_key_mgmt") {
      // Any value containing PSK or SAE counts, such as "WPA-PSK WPA-EAP"; "NONE" drops the key
      // requirement.
      haveKeyMgmtPsk =
          value.find("PSK") != std::string::npos || value.find("SAE") != std::string::npos;
    } else if (key == "ignore_broadcast_ssid") {
      if (!parseInt(value, n) || n < 0 || n > 2)
        fail(lineNo, "invalid ignore_broadcast_ssid '" + value + "'");
      else
        c.ignoreBroadcastSsid = n;
    } else if (key == "beacon_int") {
      if (!parseInt(value, n) || n < 15 || n > 65535)
        fail(lineNo, "invalid beacon_int " + value + " (expected 15..65535)");
      else
        c.beaconInt = n;
    } else if (key == "ht_capab") {
      // A list of bracketed flags such as [HT40+][SHORT-GI-20].
      bool good = !value.empty();
      // Example: "[HT40-][SHORT-GI-20]" passes, while "HT40", "[]" and "[HT40" fail. Each flag
      // needs '[' at the current position, a later ']' and at least one character between them.
      size_t i = 0;
      while (good && i < value.size()) {
        size_t close = value.find(']', i);
        if (value[i] != '[' || close == std::string::npos || close == i + 1)
          good = false;
        else
          i = close + 1;
      }
      if (!good)
        fail(lineNo, "invalid ht_capab '" + value + "'");
      else
        c.htCapab = value;
    } else if (key == "ieee80211n" || key == "macaddr_acl" || key == "auth_algs" ||
               key == "wmm_enabled" || key == "dtim_period" || key == "max_num_sta") {
      // These values are only checked as integers; nothing is stored for them.
      if (!parseInt(value, n)) fail(lineNo, "invalid " + key + " '" + value + "'");
    }
  }

  if (c.interface.empty()) r.errors.push_back("Interface name not specified in configuration");
  if (!haveSsid) r.errors.push_back("SSID not configured");
  // Example: hw_mode=g with channel=36 reports "Channel 36 (primary) not allowed for AP mode in
  // hw_mode=g".
  if (c.channel != 0 && !channelValidForMode(c.hwMode, c.channel))
    r.errors.push_back("Channel " + std::to_string(c.channel) +
                       " (primary) not allowed for AP mode in hw_mode=" + std::string(1, c.hwMode));
  // wpa=0 needs no key, and neither does key management without PSK or SAE. A passphrase or PSK
  // line that was rejected does not count as configured.
  if (c.wpa != 0 && haveKeyMgmtPsk && c.passphrase.empty() && c.pskHex.empty())
    r.errors.push_back("WPA-PSK enabled, but PSK or passphrase is not configured.");
  r.ok = r.errors.empty();
  return r;
}

}  // namespace corvel_emu
