/*
 * Holds the node's settings as one table of named options. Each option binds a key, the roles that
 * accept it, and setter and display functions to a Settings field. parseCommandLine drives the
 * whole load: it splits the arguments, applies the config file and then the flags, reads the
 * passphrase and pairing key from one source each, fills default paths, overlays the saved access
 * point file and validates. describeSettings and settingsHelp walk the same table for output, and
 * makeInitParam copies the result into the library's start-up structure.
 */
#include "common/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_util.h"

#ifndef CORVEL_APP_KIT_PAIR_KEY
#error "CORVEL_APP_KIT_PAIR_KEY (the kit's default pairing key, 32 hex digits) must be defined"
#endif

namespace corvel_app {

namespace {

// Role bits for an option's roles mask; an option applies when its mask shares the bit that
// roleBit gives for s.role.
constexpr unsigned kRecorder = 1;
constexpr unsigned kCamera = 2;
constexpr unsigned kBoth = kRecorder | kCamera;

unsigned roleBit(Role role) { return role == Role::Recorder ? kRecorder : kCamera; }

using Setter = std::function<std::string(Settings&, const std::string&)>;
using Shower = std::function<std::string(const Settings&)>;

// One table row. set returns an error text, or empty on success. show is null for keys that are
// never displayed, such as the secret ones and the *-file paths.
struct Option {
  const char* key;
  unsigned roles;
  bool secret;  // never from the command line, never shown
  const char* help;
  Setter set;
  Shower show;
};

std::string boolText(bool b) { return b ? "1" : "0"; }

// Shortest %g form, so 0.5 gives "0.5" and 0.0000001 gives "1e-07".
std::string doubleText(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

// The pointer to member lets one lambda serve any bool field. The accepted words are those of
// parseBool, and a refused value leaves the field unchanged.
Option boolOption(const char* key, unsigned roles, bool Settings::*field, const char* help) {
  return {key,
          roles,
          false,
          help,
          [field](Settings& s, const std::string& v) -> std::string {
            auto b = parseBool(v);
            if (!b) return "expects 0 or 1";
            s.*field = *b;
            return "";
          },
          [field](const Settings& s) { return boolText(s.*field); }};
}

// Bounds are inclusive and are checked by parseInteger before the cast to int; a refused value
// leaves the field unchanged.
Option intOption(const char* key, unsigned roles, int Settings::*field, long min, long max,
                 const char* help) {
  return {key,
          roles,
          false,
          help,
          [field, min, max](Settings& s, const std::string& v) -> std::string {
            auto n = parseInteger(v, min, max);
            if (!n)
              return "expects a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max);
            s.*field = static_cast<int>(*n);
            return "";
          },
          [field](const Settings& s) { return std::to_string(s.*field); }};
}

Option doubleOption(const char* key, double Settings::*field, const char* help) {
  return {key,
          kBoth,
          false,
          help,
          [field](Settings& s, const std::string& v) -> std::string {
            // strtod must consume the whole text. "1.5x" stops at x and is refused, as are empty
            // text, infinity and NaN.
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !std::isfinite(d)) return "expects a number";
            s.*field = d;
            return "";
          },
          [field](const Settings& s) { return doubleText(s.*field); }};
}

// A string option accepts any value; path and length checks happen later in validateSettings.
Option stringOption(const char* key, unsigned roles, std::string Settings::*field,
                    const char* help) {
  return {key,
          roles,
          false,
          help,
          [field](Settings& s, const std::string& v) -> std::string {
            s.*field = v;
            return "";
          },
          [field](const Settings& s) { return s.*field; }};
}

std::optional<Ipv4Prefix> parseHostPrefix(const std::string& v) {
  auto p = parseIpv4Prefix(v, 24);
  if (!p || p->length < 8 || p->length > 30) return std::nullopt;
  if (p->address == p->network() || p->address == p->broadcast()) return std::nullopt;
  return p;
}

std::string showPrefix(const std::optional<Ipv4Prefix>& p, const char* none) {
  return p ? p->text() : none;
}

// Built once on first use. The order here is the order of the help and describe output, and
// findOption scans it linearly.
const std::vector<Option>& options() {
  static const std::vector<Option> table = {
      {"ssid", kBoth, false,
       "name of this node's network (empty: S + its MAC; leave empty on cameras)",
       [](Settings& s, const std::string& v) {
         s.ssid = v;
         return std::string();
       },
       [](const Settings& s) { return s.ssid; }},
      {"channel", kBoth, false, "channel 1-14 or 38 (0: keep the hostapd.conf template's)",
       [](Settings& s, const std::string& v) -> std::string {
         // The range 0-255 is checked first, then the value must be 0 or a channel validApChannel
         // accepts; 36 passes the range yet is refused.
         auto n = parseInteger(v, 0, 255);
         if (!n || (*n != 0 && !validApChannel(*n))) return "expects 0, 1-14 or 38";
         s.channel = static_cast<int>(*n);
         return "";
       },
       [](const Settings& s) { return std::to_string(s.channel); }},
      {"passphrase", kBoth, true, "WPA2 passphrase, 8-32 characters (config file only)",
       [](Settings& s, const std::string& v) {
         // Marked secret, so the command line may not set it; with no show function its text never
         // appears in output.
         s.passphrase = v;
         return std::string();
       },
       nullptr},
      {"passphrase-file", kBoth, false, "file whose first line is the passphrase",
       [](Settings& s, const std::string& v) {
         // Only the path is stored here; resolveSecrets reads the file and counts it as a
         // passphrase source.
         s.secretSources.passphraseFile = v;
         return std::string();
       },
       nullptr},
      {"pair-key", kBoth, true, "kit pairing key, 32 hex digits (config file only)",
       [](Settings& s, const std::string& v) {
         // Any earlier hex text is wiped before being replaced. The flag, not the text, marks the
         // config file as a key source, so even an empty pair-key= counts and later fails parsing.
         wipe(s.secretSources.pairKeyHex);
         s.secretSources.pairKeyHex = v;
         s.secretSources.pairKeyInConfig = true;
         return std::string();
       },
       nullptr},
      {"pair-key-file", kBoth, false, "file whose first line is the pairing key",
       [](Settings& s, const std::string& v) {
         s.secretSources.pairKeyFile = v;
         return std::string();
       },
       nullptr},
      boolOption("open", kBoth, &Settings::openNetwork, "1: open network without passphrase"),
      boolOption("ht", kBoth, &Settings::htCapab, "1: 40 MHz channel width"),
      stringOption("ko-path", kBoth, &Settings::koPath, "directory of the driver modules"),
      stringOption("conf-path", kBoth, &Settings::confPath,
                   "directory of hostapd.conf and wpa_supplicant.conf"),
      stringOption("state-dir", kBoth, &Settings::stateDir,
                   "directory of the paired-device table (default: conf-path)"),
      stringOption("run-dir", kBoth, &Settings::runDir,
                   "directory of generated DHCP files (default /run/corvel-<role>)"),
      stringOption("control-socket", kBoth, &Settings::controlSocket,
                   "control socket (default /run/corvel-<role>.ctl)"),
      stringOption("log-file", kBoth, &Settings::logFile,
                   "library log file, at most 24 characters (empty: stderr)"),
      intOption("log-level", kBoth, &Settings::logLevel, 0, 3,
                "0 error, 1 warning, 2 info, 3 debug"),
      stringOption("ap-ifname", kBoth, &Settings::apIfName,
                   "interface whose MAC identifies the node"),
      boolOption("root-mode", kBoth, &Settings::rootMode,
                 "1: the node is a root and never joins another node"),
      boolOption("eth-detect", kBoth, &Settings::ethDetect, "1: watch the wired port's link"),
      boolOption("eth-bridge", kBoth, &Settings::ethBridge,
                 "1: with wired link the camera becomes a root bridging wire and air"),
      boolOption("connect-repeater", kBoth, &Settings::connectRepeater,
                 "1: join only roots and the router, never repeat"),
      boolOption("no-repeat", kBoth, &Settings::noRepeat,
                 "1: never run the own access point as a repeater"),
      boolOption("repeater-5g", kBoth, &Settings::repeater5g,
                 "1: the own access point runs on channel 38"),
      boolOption("no-broadcast", kBoth, &Settings::noBroadcast,
                 "1: no announcements and no paired-device queries"),
      boolOption("fw-debug", kBoth, &Settings::fwDebug, "1: driver firmware debug output"),
      boolOption("tx-power-ctrl", kBoth, &Settings::txPowerCtrl,
                 "1: set the transmit power with the access point"),
      boolOption("payload-encrypted", kBoth, &Settings::payloadEncrypted,
                 "1: the beacon payload is encrypted"),
      intOption("max-level", kBoth, &Settings::maxLevel, 2, 126,
                "deepest hop level (nodes there take no children)"),
      intOption("reselect-limit", kBoth, &Settings::reselectLimit, 0, 1000,
                "evidence needed before switching to a better parent"),
      intOption("disconnect-limit", kBoth, &Settings::disconnectLimit, 0, 100000,
                "passes without link before the own access point reopens (0: never)"),
      intOption("announce-period", kBoth, &Settings::announcePeriod, 0, 3600,
                "passes between announcements (0: none)"),
      doubleOption("quality-log-gain", &Settings::qualityLogGain, "K1 of the link quality"),
      doubleOption("quality-rssi-gain", &Settings::qualityRssiGain,
                   "K2 of the link quality (must be > 0)"),
      doubleOption("quality-offset", &Settings::qualityOffset, "K3 of the link quality"),
      doubleOption("parent-bonus", &Settings::parentBonus, "score bonus of the current parent"),
      doubleOption("level-penalty", &Settings::levelPenalty, "score penalty per hop level above 1"),
      {"ap-address", kRecorder, false, "address on the access point side (A.B.C.D/N)",
       [](Settings& s, const std::string& v) -> std::string {
         auto p = parseHostPrefix(v);
         if (!p) return "expects a host address with a prefix of 8-30, like 10.77.0.1/24";
         s.apAddress = p;
         return "";
       },
       [](const Settings& s) { return showPrefix(s.apAddress, ""); }},
      {"root-address", kCamera, false, "address as a root: dhcp, or A.B.C.D/N",
       [](Settings& s, const std::string& v) -> std::string {
         if (v == "dhcp") {
           // dhcp clears the static address, and validateSettings then sees no address to serve
           // leases from.
           s.rootAddress.reset();
           return "";
         }
         auto p = parseHostPrefix(v);
         if (!p) return "expects dhcp or a host address with a prefix of 8-30";
         s.rootAddress = p;
         return "";
       },
       [](const Settings& s) { return showPrefix(s.rootAddress, "dhcp"); }},
      {"dhcp-range", kBoth, false, "leases served next to a static address: FIRST-LAST or off",
       [](Settings& s, const std::string& v) -> std::string {
         // off or empty text resets the range to a default-constructed DhcpRange.
         if (v == "off" || v.empty()) {
           s.dhcpRange = DhcpRange{};
           return "";
         }
         const auto dash = v.find('-');
         const auto first = parseIpv4(v.substr(0, dash));
         const auto last = parseIpv4(dash == std::string::npos ? "" : v.substr(dash + 1));
         if (!first || !last || *first == 0 || *first > *last || *last - *first > 4095)
           return "expects FIRST-LAST (at most 4096 addresses) or off";
         s.dhcpRange = DhcpRange{*first, *last};
         return "";
       },
       [](const Settings& s) {
         return s.dhcpRange.enabled()
                    ? ipv4Text(s.dhcpRange.first) + "-" + ipv4Text(s.dhcpRange.last)
                    : std::string("off");
       }},
      intOption("dhcp-lease", kBoth, &Settings::dhcpLeaseSeconds, 60, 864000,
                "lease time in seconds"),
      {"service-address", kCamera, false,
       "address of the own access point outside the tree: auto (link-local), none, A.B.C.D/N",
       [](Settings& s, const std::string& v) -> std::string {
         // auto and none leave serviceAddress as it was; only a static prefix overwrites it.
         if (v == "auto") {
           s.serviceMode = ServiceAddress::Auto;
         } else if (v == "none") {
           s.serviceMode = ServiceAddress::None;
         } else {
           auto p = parseHostPrefix(v);
           if (!p) return "expects auto, none or a host address with a prefix of 8-30";
           s.serviceMode = ServiceAddress::Static;
           s.serviceAddress = *p;
         }
         return "";
       },
       [](const Settings& s) {
         return s.serviceMode == ServiceAddress::Auto   ? std::string("auto")
                : s.serviceMode == ServiceAddress::None ? std::string("none")
                                                        : s.serviceAddress.text();
       }},
      stringOption("busybox", kBoth, &Settings::busybox, "busybox binary (udhcpc, udhcpd)"),
      stringOption("udhcpc-script", kBoth, &Settings::udhcpcScript,
                   "lease script for udhcpc (default: generated in run-dir)"),
      intOption("status-period", kBoth, &Settings::statusPeriod, 0, 3600,
                "seconds between status lines (0: only on change)"),
      intOption("pair-passes", kBoth, &Settings::pairPasses, 1, 600,
                "listening passes of the pair command"),
      {"capture-linktype", kCamera, false,
       "pcap link type of smart-link captures: auto, 1 (Ethernet), 105 (802.11), 127 (radiotap)",
       [](Settings& s, const std::string& v) -> std::string {
         // 0 stands for auto. Any number from 1 to 300 is taken, not only the link types named in
         // the help.
         if (v == "auto") {
           s.captureLinktype = 0;
           return "";
         }
         auto n = parseInteger(v, 1, 300);
         if (!n) return "expects auto or a link type number";
         s.captureLinktype = static_cast<int>(*n);
         return "";
       },
       [](const Settings& s) {
         return s.captureLinktype == 0 ? std::string("auto") : std::to_string(s.captureLinktype);
       }},
      intOption("init-attempts", kBoth, &Settings::initAttempts, 1, 100,
                "tries of the library start when the driver is not ready"),
      boolOption("syslog", kBoth, &Settings::syslog,
                 "1: the application's lines and the library's log go to syslog"),
  };
  return table;
}

// Returns a pointer into the static table, valid for the rest of the program, or null when no key
// matches exactly.
const Option* findOption(const std::string& key) {
  for (const auto& o : options())
    if (key == o.key) return &o;
  return nullptr;
}

// Strips only spaces and tabs; all-blank text gives an empty string.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string applyOne(Settings& s, const std::string& rawKey, const std::string& value,
                     bool fromCommandLine) {
  // Underscores become dashes, so log_level and log-level name the same option. The unknown-key
  // message still quotes the key as given.
  std::string key = rawKey;
  for (auto& c : key)
    if (c == '_') c = '-';
  const Option* o = findOption(key);
  if (o == nullptr) return "unknown setting \"" + rawKey + "\"";
  // The checks run in this order: known key, role, secret from the command line, line breaks, then
  // the option's own setter. A failing earlier check leaves s untouched.
  if ((o->roles & roleBit(s.role)) == 0) return key + " is not a " + roleName(s.role) + " setting";
  if (o->secret && fromCommandLine)
    return key +
           " is not accepted on the command line (every user can read it there); put "
           "it in the config file, in " +
           key + "-file, or in the environment";
  // The three-character literal includes the NUL byte. A value with a line break would split into
  // extra lines if written back as key=value text, as savedApText does.
  if (value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
    return key + ": line breaks are not allowed";
  const std::string err = o->set(s, value);
  return err.empty() ? "" : key + ": " + err;
}

std::string configTextInto(Settings& s, const std::string& text, const std::string& origin,
                           std::vector<std::string>* seen) {
  size_t lineNo = 0;
  size_t pos = 0;
  // pos runs to text.size() + 1, so a final line without a newline is still read; lineNo counts
  // from 1 for messages.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() + 1 : end + 1;
    ++lineNo;
    // Strips the CR of CRLF line ends. A '#' starts a comment only as the first non-blank
    // character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // The key ends at the first '=', so values may themselves hold '='.
    const auto eq = t.find('=');
    if (eq == std::string::npos)
      return origin + ":" + std::to_string(lineNo) + ": expected key=value";
    std::string value = trim(t.substr(eq + 1));
    // Trimming happens before the quotes come off, so blanks inside a quoted value survive.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    const std::string key = trim(t.substr(0, eq));
    std::string err = applyOne(s, key, value, false);
    wipe(value);
    // The key is recorded as written, before applyOne maps underscores, even when applying it
    // failed. Processing stops at the first error, and settings made by earlier lines stay
    // applied.
    if (seen != nullptr) seen->push_back(key);
    if (!err.empty()) return origin + ":" + std::to_string(lineNo) + ": " + err;
  }
  return "";
}

}  // namespace

const char* roleName(Role role) { return role == Role::Recorder ? "recorder" : "camera"; }

// Exact, case-sensitive words, so "Yes" is refused.
std::optional<bool> parseBool(const std::string& t) {
  if (t == "1" || t == "yes" || t == "true" || t == "on") return true;
  if (t == "0" || t == "no" || t == "false" || t == "off") return false;
  return std::nullopt;
}

// Text longer than 12 characters is refused before strtol, and errno is cleared so ERANGE can be
// seen. strtol skips leading blanks and takes a sign, so " +5" passes while "5 " does not.
std::optional<long> parseInteger(const std::string& t, long min, long max) {
  if (t.empty() || t.size() > 12) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(t.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<std::array<uint8_t, 16>> parseKeyHex(const std::string& t) {
  if (t.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < 32; ++i) {
    const char c = t[i];
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return std::nullopt;
    // Two digits make one byte, first digit high: "1f" gives 0x01 and then 0x1f in key[0].
    key[i / 2] = static_cast<uint8_t>(key[i / 2] << 4 | v);
  }
  return key;
}

std::optional<std::array<unsigned char, 6>> parseMac(const std::string& t) {
  std::array<unsigned char, 6> mac{};
  unsigned v[6];
  char tail;
  // Needs exactly 17 characters and exactly six conversions. %c is filled only when text follows
  // the sixth byte, which raises the count to 7.
  if (t.size() != 17 || std::sscanf(t.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2],
                                    &v[3], &v[4], &v[5], &tail) != 6)
    return std::nullopt;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(v[i]);
  return mac;
}

std::string macText(const unsigned char mac[6]) {
  char buf[18];
  // Always upper-case hex with colons: 17 characters plus the terminator.
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return buf;
}

// Length is counted in bytes, so a multibyte character uses several of maxLength.
std::string checkNetworkName(const std::string& name, size_t maxLength) {
  if (name.empty()) return "the network name is empty";
  if (name.size() > maxLength)
    return "the network name is longer than " + std::to_string(maxLength) + " bytes";
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return "the network name holds a control character";
  return "";
}

std::string checkPassphrase(const std::string& p, size_t maxLength) {
  if (p.size() < 8 || p.size() > maxLength)
    return "the passphrase must have 8 to " + std::to_string(maxLength) + " characters";
  // Printable ASCII only, 0x20 to 0x7e, which also keeps out line breaks and bytes from 0x80.
  for (unsigned char c : p)
    if (c < 0x20 || c > 0x7e) return "the passphrase must be printable ASCII";
  return "";
}

bool validApChannel(long channel) { return (channel >= 1 && channel <= 14) || channel == 38; }

Settings defaultSettings(Role role) {
  Settings s;
  s.role = role;
  // The build-time key must be 32 hex digits for this dereference to hold a value. Every role
  // starts with it until resolveSecrets finds another.
  s.pairKey = *parseKeyHex(CORVEL_APP_KIT_PAIR_KEY);
  if (role == Role::Recorder) {
    // The recorder is the root of the tree: no station, no wired watch,
    // and it hands out the addresses of the tree.
    s.rootMode = true;
    s.ethDetect = false;
    s.apAddress = parseIpv4Prefix("10.77.0.1/24");
    s.dhcpRange = DhcpRange{*parseIpv4("10.77.0.100"), *parseIpv4("10.77.0.250")};
  }
  return s;
}

std::string applySetting(Settings& s, const std::string& key, const std::string& value,
                         bool fromCommandLine) {
  return applyOne(s, key, value, fromCommandLine);
}

std::string applyConfigText(Settings& s, const std::string& text, const std::string& origin,
                            std::vector<std::string>* seen) {
  return configTextInto(s, text, origin, seen);
}

namespace {

// Reads the passphrase and the pairing key from their single source each.
std::string resolveSecrets(Settings& s, const std::function<const char*(const char*)>& env) {
  Settings::SecretSources& src = s.secretSources;
  // A null env function means no environment lookup.
  const char* envPass = env ? env("CORVEL_PASSPHRASE") : nullptr;
  // Here a non-empty s.passphrase counts as the config file source; the command line cannot set it
  // because the option is secret.
  const int passSources = (!s.passphrase.empty() ? 1 : 0) + (!src.passphraseFile.empty() ? 1 : 0) +
                          (envPass != nullptr ? 1 : 0);
  if (passSources > 1)
    return "the passphrase is given more than once (config file, passphrase-file, "
           "CORVEL_PASSPHRASE): keep one";
  if (!src.passphraseFile.empty()) {
    std::string err = readFirstLine(src.passphraseFile, s.passphrase);
    if (!err.empty()) return "passphrase-file: " + err;
  } else if (envPass != nullptr) {
    s.passphrase = envPass;
  }

  const char* envKey = env ? env("CORVEL_PAIR_KEY") : nullptr;
  // The pairing key follows the same one-source rule as the passphrase.
  const int keySources = (src.pairKeyInConfig ? 1 : 0) + (!src.pairKeyFile.empty() ? 1 : 0) +
                         (envKey != nullptr ? 1 : 0);
  if (keySources > 1)
    return "the pairing key is given more than once (config file, pair-key-file, "
           "CORVEL_PAIR_KEY): keep one";
  if (keySources == 0) return "";  // the kit default stays
  std::string keyText;
  if (src.pairKeyInConfig)
    keyText = src.pairKeyHex;
  else if (envKey != nullptr)
    keyText = envKey;
  else if (std::string err = readFirstLine(src.pairKeyFile, keyText); !err.empty())
    return "pair-key-file: " + err;
  // Both text copies are wiped whether or not parsing succeeds.
  auto key = parseKeyHex(keyText);
  wipe(keyText);
  wipe(src.pairKeyHex);
  if (!key) return "the pairing key must be 32 hexadecimal digits";
  s.pairKey = *key;
  return "";
}

// Order matters: udhcpcScript derives from runDir after runDir has its default, so an empty
// run-dir on a camera gives /run/corvel-camera/udhcpc.script.
void fillDerivedPaths(Settings& s) {
  const std::string role = roleName(s.role);
  if (s.stateDir.empty()) s.stateDir = s.confPath;
  if (s.runDir.empty()) s.runDir = "/run/corvel-" + role;
  if (s.controlSocket.empty()) s.controlSocket = "/run/corvel-" + role + ".ctl";
  if (s.udhcpcScript.empty()) s.udhcpcScript = s.runDir + "/udhcpc.script";
}

}  // namespace

ParsedCommandLine parseCommandLine(Settings& s, const std::vector<std::string>& args,
                                   const std::function<const char*(const char*)>& env) {
  ParsedCommandLine result;
  // Split into (key, value) pairs first: the config file applies before
  // any flag, wherever --config stands.
  std::vector<std::pair<std::string, std::string>> flags;
  std::string configPath;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;  // the node takes no operands: anything after is refused
      continue;
    }
    if (optionsEnded) {
      result.error = "unexpected argument \"" + a + "\"";
      return result;
    }
    // Help and version return at once, before the config file or any flag has touched s.
    if (a == "--help" || a == "-h") {
      result.help = true;
      return result;
    }
    if (a == "--version" || a == "-V") {
      result.version = true;
      return result;
    }
    if (a == "--check-config") {
      result.checkOnly = true;
      continue;
    }
    // Any argument starting with -c is the config option, either -cFILE with the path attached or
    // -c FILE.
    if (a == "-c" || (a.size() > 2 && a.compare(0, 2, "-c") == 0)) {
      if (a.size() > 2)
        configPath = a.substr(2);
      else if (i + 1 < args.size())
        configPath = args[++i];
      else {
        result.error = "-c needs a file";
        return result;
      }
      continue;
    }
    // Everything else must be --name, with at least one character of name.
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      result.error = "unexpected argument \"" + a + "\"";
      return result;
    }
    // Accepts --key=value, or --key value taking the next argument. A later --config or -c
    // replaces an earlier config path.
    std::string key = a.substr(2), value;
    const auto eq = key.find('=');
    if (eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
    } else if (key == "syslog") {
      value = "1";  // a switch: --syslog alone turns it on
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      result.error = "--" + key + " needs a value";
      return result;
    }
    if (key == "config")
      configPath = value;
    else
      flags.emplace_back(key, value);
  }

  // The config file is applied before any flag, so flags override it. "missing" is the error text
  // readFileLimited gives for an absent file, turned here into a full sentence.
  if (!configPath.empty()) {
    std::string text;
    bool truncated = false;
    std::string err = readFileLimited(configPath, 64 * 1024, text, truncated);
    if (err == "missing") err = "config file " + configPath + " does not exist";
    if (err.empty() && truncated) err = "config file " + configPath + " is larger than 64 KiB";
    if (err.empty()) err = configTextInto(s, text, configPath, nullptr);
    // The text may hold secrets, so it is wiped on every path.
    wipe(text);
    if (!err.empty()) {
      result.error = err;
      return result;
    }
  }
  for (const auto& f : flags) {
    std::string err = applyOne(s, f.first, f.second, true);
    if (!err.empty()) {
      // The "--" prefix turns applyOne's "key: ..." into "--key: ...".
      result.error = "--" + err;
      return result;
    }
  }
  // Secrets are resolved only after the config file and flags, so the source count sees both.
  result.error = resolveSecrets(s, env);
  if (!result.error.empty()) return result;
  fillDerivedPaths(s);

  std::string saved;
  bool truncated = false;
  // An absent saved access point file is no error. When the file is present, its five access point
  // values override the config file and flags, and validation then sees the merged result.
  std::string err = readFileLimited(s.savedApPath(), 4096, saved, truncated);
  if (err.empty())
    err = applySavedApText(s, saved);
  else if (err == "missing")
    err.clear();
  wipe(saved);
  if (err.empty()) err = validateSettings(s);
  result.error = err;
  return result;
}

std::string validateSettings(const Settings& s) {
  // Returns the first problem found; an empty ssid passes here.
  if (!s.ssid.empty()) {
    std::string err = checkNetworkName(s.ssid, 32);
    if (!err.empty()) return "ssid: " + err;
  }
  // The passphrase is checked only for a network that is not open.
  if (!s.openNetwork) {
    if (s.passphrase.empty())
      return "no passphrase: set passphrase in the config file, passphrase-file, or "
             "CORVEL_PASSPHRASE (or open=1 for an open network)";
    std::string err = checkPassphrase(s.passphrase, 32);
    if (!err.empty()) return err;
  }
  // These two paths are copied by snprintf into fixed fields of CorvelInitParam in makeInitParam.
  for (const auto* p : {&s.koPath, &s.confPath}) {
    if (p->empty() || (*p)[0] != '/' || p->size() > 63)
      return "ko-path and conf-path must be absolute paths of at most 63 characters";
  }
  for (const auto* p : {&s.stateDir, &s.runDir, &s.controlSocket, &s.udhcpcScript}) {
    if (p->empty() || (*p)[0] != '/')
      return "state-dir, run-dir, control-socket and udhcpc-script must be absolute paths";
  }
  // A Unix socket path must fit sun_path, which is 108 bytes on Linux including the terminator.
  if (s.controlSocket.size() >= 108) return "control-socket: the path is too long for a socket";
  if (s.logFile.size() > 24) return "log-file: at most 24 characters (the library's limit)";
  if (s.apIfName.empty() || s.apIfName.size() > 9) return "ap-ifname: 1 to 9 characters";
  if (s.qualityRssiGain <= 0)
    return "quality-rssi-gain must be above 0: otherwise the logarithm's argument "
           "(rssi+100)*K2 is negative and no parent ever rates above 0";
  if (s.qualityLogGain <= 0)
    return "quality-log-gain must be above 0, so that a stronger signal rates higher";
  if (s.parentBonus < 0 || s.levelPenalty < 0)
    return "parent-bonus and level-penalty must not be negative";

  // The recorder serves leases from ap-address, a camera from root-address.
  const std::optional<Ipv4Prefix>& staticAddress =
      s.role == Role::Recorder ? s.apAddress : s.rootAddress;
  if (s.role == Role::Recorder && !s.apAddress) return "ap-address is required";
  if (s.dhcpRange.enabled()) {
    if (!staticAddress)
      return "dhcp-range needs a static address to serve from (" +
             std::string(s.role == Role::Recorder ? "ap-address" : "root-address") + ")";
    const Ipv4Prefix& a = *staticAddress;
    if (!a.contains(s.dhcpRange.first) || !a.contains(s.dhcpRange.last) ||
        s.dhcpRange.first == a.network() || s.dhcpRange.last == a.broadcast())
      return "dhcp-range must lie inside " + a.text();
    if (a.address >= s.dhcpRange.first && a.address <= s.dhcpRange.last)
      return "dhcp-range must not contain the node's own address " + ipv4Text(a.address);
  }
  return "";
}

std::string savedApText(const ApConfig& c) {
  // The fixed arrays may be full with no terminator, so strnlen bounds each copy.
  std::string ssid(c.ssid, strnlen(c.ssid, sizeof c.ssid));
  std::string pass(c.passphrase, strnlen(c.passphrase, sizeof c.passphrase));
  std::string text = "# Access point settings changed at run time (ap-config).\n";
  // Values are quoted so that configTextInto keeps blanks at their ends when applySavedApText
  // reads this text back.
  text += "ssid=\"" + ssid + "\"\n";
  text += "channel=" + std::to_string(c.channel) + "\n";
  text += "open=" + boolText(c.openNetwork != 0) + "\n";
  text += "ht=" + boolText(c.htCapab != 0) + "\n";
  text += "passphrase=\"" + pass + "\"\n";
  wipe(pass);
  return text;
}

std::string applySavedApText(Settings& s, const std::string& text) {
  // Parsing into a fresh scratch copy means a bad or incomplete file changes nothing in s. Only
  // the five access point fields are copied over; any other keys in the file are dropped along
  // with scratch.
  Settings scratch = defaultSettings(s.role);
  std::vector<std::string> seen;
  std::string err = configTextInto(scratch, text, s.savedApPath(), &seen);
  // All five keys must appear, and the loop stops at the first error.
  for (const char* key : {"ssid", "channel", "open", "ht", "passphrase"}) {
    if (!err.empty()) break;
    if (std::find(seen.begin(), seen.end(), key) == seen.end())
      err = s.savedApPath() + ": " + key + " is missing";
  }
  if (err.empty()) {
    s.ssid = scratch.ssid;
    s.channel = scratch.channel;
    s.openNetwork = scratch.openNetwork;
    s.htCapab = scratch.htCapab;
    wipe(s.passphrase);
    s.passphrase = scratch.passphrase;
  }
  wipe(scratch.passphrase);
  return err;
}

std::string describeSettings(const Settings& s) {
  std::string out = "role=" + std::string(roleName(s.role)) + "\n";
  for (const auto& o : options()) {
    if ((o.roles & roleBit(s.role)) == 0) continue;
    // Of the secret options, only passphrase is reported, as set or not set; the pairing key is
    // reported after the loop.
    if (o.secret) {
      if (std::string(o.key) == "passphrase")
        out += std::string(o.key) + "=" + (s.passphrase.empty() ? "(not set)" : "(set)") + "\n";
      continue;
    }
    // Options without a show function, the *-file paths, are skipped.
    if (!o.show) continue;
    out += std::string(o.key) + "=" + o.show(s) + "\n";
  }
  const auto kit = parseKeyHex(CORVEL_APP_KIT_PAIR_KEY);
  // Compares the key in use with the build-time one, so a configured key equal to it also reads as
  // kit default.
  out += std::string("pair-key=") + (s.pairKey == *kit ? "(kit default)" : "(set)") + "\n";
  return out;
}

std::string settingsHelp(Role role) {
  const Settings defaults = defaultSettings(role);
  std::string out;
  for (const auto& o : options()) {
    if ((o.roles & roleBit(role)) == 0) continue;
    std::string line = std::string("  ") + o.key;
    // Keys are padded to 22 columns: "  ko-path" has 9 characters and gains 13 spaces. A key of 20
    // or more characters gets one space instead.
    if (line.size() < 22)
      line.resize(22, ' ');
    else
      line += " ";
    line += o.help;
    // Secrets have no default to show; an empty default says so.
    if (!o.secret && o.show) {
      // Defaults come from defaultSettings(role), so the recorder's help shows its own address and
      // lease range.
      const std::string value = o.show(defaults);
      line += " [default: " + (value.empty() ? std::string("none") : value) + "]";
    }
    out += line + "\n";
  }
  return out;
}

CorvelInitParam makeInitParam(const Settings& s, const InitCallbacks& cb) {
  CorvelInitParam p;
  // Zeroing first leaves every field not set below at 0. A name shorter than its field, whether
  // written by snprintf or memcpy, is followed by zero bytes.
  std::memset(&p, 0, sizeof p);
  p.saveCb = cb.save;
  p.loadCb = cb.load;
  p.setIpCb = cb.setIp;
  p.packetCb = cb.packet;
  p.apIpCb = cb.apIp;
  p.pairedCb = cb.paired;
  p.eventCb = cb.event;
  p.qualityLogGain = s.qualityLogGain;
  p.qualityRssiGain = s.qualityRssiGain;
  p.qualityOffset = s.qualityOffset;
  p.parentBonus = s.parentBonus;
  p.levelPenalty = s.levelPenalty;
  // snprintf cuts longer text to fit and always terminates it. validateSettings holds ap-ifname,
  // log-file and the paths to the limits it states.
  std::snprintf(p.apIfName, sizeof p.apIfName, "%s", s.apIfName.c_str());
  p.fwDebug = s.fwDebug;
  p.txPowerCtrl = s.txPowerCtrl;
  p.rootMode = s.rootMode;
  p.isConnectRepeater = s.connectRepeater;
  p.noBroadcast = s.noBroadcast;
  p.ethBridge = s.ethBridge;
  p.reselectLimit = s.reselectLimit;
  p.disconnectLimit = s.disconnectLimit;
  p.maxLevel = s.maxLevel;
  p.logLevel = s.logLevel;
  std::snprintf(p.logFilePath, sizeof p.logFilePath, "%s", s.logFile.c_str());
  p.payloadEncrypted = s.payloadEncrypted;
  std::memcpy(p.pairKey, s.pairKey.data(), sizeof p.pairKey);
  std::snprintf(p.koPath, sizeof p.koPath, "%s", s.koPath.c_str());
  std::snprintf(p.confPath, sizeof p.confPath, "%s", s.confPath.c_str());
  // A 32-character name or passphrase fills its field without terminator.
  std::memcpy(p.apConfig.ssid, s.ssid.data(), std::min(s.ssid.size(), sizeof p.apConfig.ssid));
  p.apConfig.channel = s.channel;
  // An open network leaves the passphrase field all zero, whatever passphrase is set.
  if (!s.openNetwork)
    std::memcpy(p.apConfig.passphrase, s.passphrase.data(),
                std::min(s.passphrase.size(), sizeof p.apConfig.passphrase));
  p.apConfig.htCapab = s.htCapab;
  p.apConfig.openNetwork = s.openNetwork;
  p.announcePeriod = s.announcePeriod;
  p.ethDetect = s.ethDetect;
  p.repeater5g = s.repeater5g;
  p.noRepeat = s.noRepeat;
  return p;
}

}  // namespace corvel_app
