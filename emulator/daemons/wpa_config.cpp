/*
 * Parses wpa_supplicant.conf text into a WpaConfig and checks individual network fields, for both
 * the file reader and SET_NETWORK / GET_NETWORK. parseWpaConfig walks the text line by line and
 * strips comments and blanks. It handles global key=value lines itself and passes each line inside
 * a network={ ... } block to setNetworkField, which either updates the WpaNetwork or returns an
 * error text. Errors are collected with their line numbers instead of stopping the parse, so one
 * run reports every bad line. Fields in the passive lists are accepted and dropped.
 */
#include "wpa_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

namespace corvel_emu {

namespace {

// True for an empty string too; callers check length themselves.
bool isHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Decodes pairs of hex digits, e.g. "414243" gives "ABC"; a trailing odd digit would be skipped,
// but parseStringValue only passes even lengths.
std::string unhex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(std::strtol(s.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

// "quoted" strings run to the last double quote, which must end the value.
bool parseQuoted(const std::string& v, std::string& out) {
  // Needs at least the two quotes; a value of just two quotes yields an empty string.
  if (v.size() < 2 || v.front() != '"') return false;
  size_t last = v.rfind('"');
  // last == 0 means the opening quote is the only one. Inner quotes are kept, e.g. "a"b" gives
  // a"b.
  if (last == 0 || last != v.size() - 1) return false;
  out = v.substr(1, last - 1);
  return true;
}

// A string field in either quoted or hex form.
bool parseStringValue(const std::string& v, std::string& out) {
  // Anything not starting with a quote must be a non-empty, even-length hex string, e.g. 6e6574
  // for net.
  if (!v.empty() && v.front() == '"') return parseQuoted(v, out);
  if (v.empty() || v.size() % 2 != 0 || !isHex(v)) return false;
  out = unhex(v);
  return true;
}

// Accepts only the xx:xx:xx:xx:xx:xx form with hex digits of either case; positions 2, 5, 8, 11
// and 14 must be colons.
bool validMac(const std::string& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < 17; ++i) {
    if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string toLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Network fields accepted without effect on the emulation.
const std::set<std::string>& passiveNetworkFields() {
  static const std::set<std::string> f = {
      "proto",
      "pairwise",
      "group",
      "auth_alg",
      "id_str",
      "frequency",
      "mode",
      "freq_list",
      "ieee80211w",
      "bgscan",
      "eap",
      "identity",
      "password",
      "ca_cert",
      "phase2",
      "wep_key0",
      "wep_key1",
      "wep_key2",
      "wep_key3",
      "wep_tx_keyidx",
      "eapol_flags",
      "proactive_key_caching",
      "mesh_fwding",
      "disable_ht",
      "disable_ht40",
      "ht40",
      "beacon_int",
      "dtim_period",
      "sae_password",
      "ocv",
      "bssid_blacklist",
      "bssid_whitelist",
      "bssid_ignore",
      "bssid_accept",
      "ssid_protection",
      "max_oper_chwidth",
  };
  return f;
}

// Global lines accepted without effect on the emulation.
const std::set<std::string>& passiveGlobalFields() {
  static const std::set<std::string> f = {
      "update_config",
      "ap_scan",
      "fast_reauth",
      "eapol_version",
      "country",
      "driver_param",
      "device_name",
      "manufacturer",
      "model_name",
      "model_number",
      "serial_number",
      "device_type",
      "os_version",
      "config_methods",
      "uuid",
      "p2p_disabled",
      "bss_expiration_age",
      "bss_expiration_scan_count",
      "bss_max_count",
      "filter_ssids",
      "autoscan",
      "dot11RSNAConfigPMKLifetime",
      "dot11RSNAConfigPMKReauthThreshold",
      "dot11RSNAConfigSATimeout",
      "okc",
      "pmf",
      "sae_groups",
      "p2p_no_group_iface",
      "mac_addr",
      "preassoc_mac_addr",
      "wowlan_triggers",
      "disable_scan_offload",
      "passive_scan",
      "scan_cur_freq",
      "interworking",
      "hs20",
      "auto_interworking",
      "ctrl_interface_group",
      "eapol_version",
      "wps_cred_processing",
      "wpa_rsc_relaxation",
      "pmf",
      "dtim_period",
      "beacon_int",
      "opensc_engine_path",
      "pkcs11_engine_path",
      "pkcs11_module_path",
      "load_dynamic_eap",
      "driver_param",
      "freq_list",
      "scan_res_valid_for_connect",
  };
  return f;
}

}  // namespace

// Each branch validates before assigning, so a rejected value leaves that field of the network as
// it was. Returns an empty string on success.
std::string setNetworkField(WpaNetwork& net, const std::string& field, const std::string& value) {
  if (field == "ssid") {
    std::string s;
    // The limit applies to decoded bytes, so 64 hex digits (32 bytes) is the longest hex SSID
    // accepted.
    if (!parseStringValue(value, s) || s.size() > 32) return "invalid SSID";
    net.ssid = s;
    net.hasSsid = true;
  } else if (field == "psk") {
    std::string s;
    // A passphrase and a raw PSK exclude each other: setting one clears the other, so hasKey()
    // reflects the latest psk value.
    if (!value.empty() && value.front() == '"') {
      if (!parseQuoted(value, s)) return "invalid passphrase";
      if (s.size() < 8 || s.size() > 63)
        return "Invalid passphrase length " + std::to_string(s.size()) + " (expected: 8..63)";
      net.passphrase = s;
      net.pskHex.clear();
    } else {
      // The unquoted form must be exactly 64 hex digits; it is stored lowercase.
      if (value.size() != 64 || !isHex(value)) return "Invalid PSK";
      net.pskHex = toLower(value);
      net.passphrase.clear();
    }
  } else if (field == "key_mgmt") {
    // Tokens are separated by whitespace; EAP-type tokens and OWE are accepted but set no flag.
    // E.g. "NONE WPA-PSK" gives keyMgmtNone false and keyMgmtPsk true, because NONE only counts
    // when no PSK-type token is present; "WPA-EAP" alone clears both.
    std::istringstream in(value);
    std::string tok;
    bool none = false, psk = false, any = false;
    while (in >> tok) {
      any = true;
      if (tok == "NONE")
        none = true;
      else if (tok == "WPA-PSK" || tok == "WPA-PSK-SHA256" || tok == "SAE")
        psk = true;
      else if (tok != "WPA-EAP" && tok != "IEEE8021X" && tok != "WPA-EAP-SHA256" &&
               tok != "FT-PSK" && tok != "FT-EAP" && tok != "OWE")
        return "invalid key_mgmt '" + tok + "'";
      // FT-PSK passes the rejection test above as an accepted token and is counted as PSK here.
      if (tok == "FT-PSK") psk = true;
    }
    if (!any) return "no key_mgmt values configured";
    net.keyMgmtNone = none && !psk;
    net.keyMgmtPsk = psk;
  } else if (field == "bssid") {
    if (value == "any")
      net.bssid.clear();
    else if (validMac(value))
      net.bssid = toLower(value);
    else
      return "Invalid BSSID '" + value + "'";
  } else if (field == "scan_ssid" || field == "disabled" || field == "priority") {
    // Base-10 integers with nothing trailing; any non-zero value sets the scan_ssid and disabled
    // flags, and priority is narrowed to int.
    char* end = nullptr;
    long v = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0') return "invalid number '" + value + "'";
    if (field == "scan_ssid")
      net.scanSsid = v != 0;
    else if (field == "disabled")
      net.disabled = v != 0;
    else
      net.priority = static_cast<int>(v);
  } else if (!passiveNetworkFields().count(field)) {
    // Reached only for fields that are neither handled above nor passive; passive fields fall
    // through to success and are not stored.
    return "unknown network field '" + field + "'";
  }
  return "";
}

// Only the seven fields stored by setNetworkField are readable, so passive fields report false.
// key_mgmt is always reported, rebuilt from the two flags rather than from the tokens that were
// given.
bool getNetworkField(const WpaNetwork& net, const std::string& field, std::string& out) {
  if (field == "ssid") {
    if (!net.hasSsid) return false;
    out = "\"" + net.ssid + "\"";
  } else if (field == "psk") {
    if (!net.hasKey()) return false;
    // The key itself is never returned, only a marker that one is set.
    out = "*";
  } else if (field == "key_mgmt") {
    out = net.keyMgmtNone ? "NONE" : (net.keyMgmtPsk ? "WPA-PSK WPA-EAP" : "WPA-EAP");
  } else if (field == "bssid") {
    if (net.bssid.empty()) return false;
    out = net.bssid;
  } else if (field == "scan_ssid") {
    out = net.scanSsid ? "1" : "0";
  } else if (field == "disabled") {
    out = net.disabled ? "1" : "0";
  } else if (field == "priority") {
    out = std::to_string(net.priority);
  } else {
    return false;
  }
  return true;
}

// Network ids count blocks in file order from 0 and are assigned when a block opens. A block is
// appended at its closing brace even if some of its lines failed; r.ok is what reports those
// failures.
WpaConfigResult parseWpaConfig(const std::string& text) {
  WpaConfigResult r;
  WpaConfig& c = r.config;
  bool inNetwork = false;
  WpaNetwork cur;
  int nextId = 0;
  int lineNo = 0;
  int blockLine = 0;
  // Messages read "Line N: msg." with N counted from 1.
  auto fail = [&](int line, const std::string& msg) {
    r.errors.push_back("Line " + std::to_string(line) + ": " + msg + ".");
  };

  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    ++lineNo;
    // Leading blanks and, outside double quotes, everything from '#' on do
    // not count; nor do trailing blanks.
    size_t b = raw.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    std::string line = raw.substr(b);
    // A line whose first non-blank character is '#' is a comment.
    if (line[0] == '#') continue;
    bool quoted = false;
    // Quote tracking keeps a '#' inside a quoted value: ssid="a#b" # note keeps "a#b" and drops
    // the rest.
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"')
        quoted = !quoted;
      else if (line[i] == '#' && !quoted) {
        line.resize(i);
        break;
      }
    }
    size_t e = line.find_last_not_of(" \t\r");
    line.resize(e == std::string::npos ? 0 : e + 1);
    if (line.empty()) continue;

    if (!inNetwork) {
      // The opener must be exactly network={ after trimming; "network = {" is read as a global
      // line and fails as an unknown field.
      if (line == "network={") {
        inNetwork = true;
        blockLine = lineNo;
        cur = WpaNetwork();
        cur.id = nextId++;
        continue;
      }
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
        fail(lineNo, "Invalid configuration line '" + line + "'");
        continue;
      }
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      // E.g. "DIR=/run/wpa GROUP=netdev" sets both, and words with neither prefix are ignored; any
      // other value is taken as the directory as written.
      if (key == "ctrl_interface") {
        // Either a plain directory or "DIR=<dir> GROUP=<group>".
        if (value.compare(0, 4, "DIR=") == 0) {
          std::istringstream words(value);
          std::string w;
          while (words >> w) {
            if (w.compare(0, 4, "DIR=") == 0)
              c.ctrlInterface = w.substr(4);
            else if (w.compare(0, 6, "GROUP=") == 0)
              c.ctrlGroup = w.substr(6);
          }
        } else {
          c.ctrlInterface = value;
        }
      } else if (!passiveGlobalFields().count(key)) {
        fail(lineNo, "unknown global field '" + key + "'");
      }
      continue;
    }

    // Only a lone '}' closes a block; a nested network={ goes to setNetworkField and fails as an
    // unknown field.
    if (line == "}") {
      inNetwork = false;
      c.networks.push_back(cur);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      fail(lineNo, "Invalid SSID line '" + line + "'");
      continue;
    }
    // Field and value are split at the first '=', so values may themselves contain '='.
    std::string err = setNetworkField(cur, line.substr(0, eq), line.substr(eq + 1));
    if (!err.empty()) fail(lineNo, err);
  }
  // The error points at the line that opened the block, not at the end of the text.
  if (inNetwork) fail(blockLine, "network block was not terminated properly");
  r.ok = r.errors.empty();
  return r;
}

}  // namespace corvel_emu
