// Settings of the recorder and camera applications.
//
// Sources, in the order they are applied: role defaults, the key=value
// config file (--config), then --key=value flags. Secrets (the network
// passphrase and the pairing key) never come from a flag, because the
// command line is visible to every user of the device: they come from the
// config file, a file named by passphrase-file / pair-key-file, or the
// environment (CORVEL_PASSPHRASE, CORVEL_PAIR_KEY); exactly one source each.
#pragma once

#include <corvel.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/ipv4.h"

namespace corvel_app {

enum class Role { Recorder, Camera };
const char* roleName(Role role);  // "recorder" / "camera"

struct DhcpRange {
  uint32_t first = 0;  // host byte order; 0: no DHCP server
  uint32_t last = 0;
  bool enabled() const { return first != 0; }
};

enum class ServiceAddress { Auto, None, Static };

struct Settings {
  Role role = Role::Camera;

  // The recorder network: name, channel, passphrase and two flags.
  std::string ssid;        // empty: the library names it after the MAC
  int channel = 0;         // 0: the channel of the hostapd.conf template
  std::string passphrase;  // secret
  bool openNetwork = false;
  bool htCapab = false;
  std::array<uint8_t, 16> pairKey{};  // secret; the kit default unless set

  // Places.
  std::string koPath = "/ext/demo/wifi";
  std::string confPath = "/ext/demo/wifi";
  std::string stateDir;       // default: confPath
  std::string runDir;         // default: /run/corvel-<role>
  std::string controlSocket;  // default: /run/corvel-<role>.ctl
  std::string logFile;        // empty: the library logs to stderr
  int logLevel = 1;

  // Tree behaviour, handed to the library unchanged.
  std::string apIfName = "p2p0";
  bool rootMode = false;
  bool ethDetect = true;
  bool ethBridge = false;
  bool connectRepeater = false;
  bool noRepeat = false;
  bool repeater5g = false;
  bool noBroadcast = false;
  bool fwDebug = false;
  bool txPowerCtrl = false;
  bool payloadEncrypted = true;
  int maxLevel = 4;
  int reselectLimit = 2;
  int disconnectLimit = 30;
  int announcePeriod = 10;

  // Parent rating: quality(rssi) = K1*log10((rssi+100)*K2) + K3, clamped
  // to 1. These defaults give 0.10 at -90 dBm, 0.45 at -80, 0.79 at -60
  // and 1.0 from about -40 dBm up.
  double qualityLogGain = 1.15;  // K1
  double qualityRssiGain = 0.1;  // K2
  double qualityOffset = 0.1;    // K3
  double parentBonus = 0.12;
  // Half the library's 0.1: a level-3 parent stays usable down to about
  // -87 dBm instead of -81 dBm (the radio hears down to -90 dBm).
  double levelPenalty = 0.05;

  // Addressing.
  std::optional<Ipv4Prefix> apAddress;    // recorder: its address on the access point side
  std::optional<Ipv4Prefix> rootAddress;  // camera as a root: static address (none: DHCP)
  DhcpRange dhcpRange;                    // leases served next to a static address
  int dhcpLeaseSeconds = 3600;
  ServiceAddress serviceMode = ServiceAddress::Auto;  // camera's own (pairing) access point
  Ipv4Prefix serviceAddress;
  std::string busybox = "busybox";
  std::string udhcpcScript;  // default: generated in runDir

  // Application.
  int statusPeriod = 5;     // seconds between status lines; 0: only on change
  int pairPasses = 20;      // default passes of the "pair" command
  int captureLinktype = 0;  // 0: from the interface type
  int initAttempts = 5;
  bool syslog = false;  // application lines and library log to syslog

  // Where the secrets come from (resolved by parseCommandLine).
  struct SecretSources {
    std::string passphraseFile;
    std::string pairKeyFile;
    std::string pairKeyHex;  // from the config file; secret
    bool pairKeyInConfig = false;
  } secretSources;

  std::string tablePath() const { return stateDir + "/paired-devices.bin"; }
  std::string savedApPath() const { return stateDir + "/ap-settings.conf"; }
};

Settings defaultSettings(Role role);

// Parses the command line: --config FILE or -c FILE, --KEY=VALUE or
// --KEY VALUE (--syslog alone is a switch), --check-config, --help/-h,
// --version/-V; "--" ends the options (the node takes no operands). `env` looks up an environment
// variable (nullptr when unset). Then reads the secrets from their single source, fills the derived
// paths, applies the access-point settings saved by ap-config (state-dir/ap-settings.conf) and
// validates. On success the settings are complete.
struct ParsedCommandLine {
  bool help = false;
  bool version = false;
  bool checkOnly = false;
  std::string error;  // non-empty: usage error
};
ParsedCommandLine parseCommandLine(Settings& settings, const std::vector<std::string>& args,
                                   const std::function<const char*(const char*)>& env);

// One key=value setting. `fromCommandLine` refuses the secret keys.
std::string applySetting(Settings& settings, const std::string& key, const std::string& value,
                         bool fromCommandLine);

// Applies a key=value text (config file syntax); `origin` names it in
// errors. `seen` (optional) receives the keys in the order they appear.
std::string applyConfigText(Settings& settings, const std::string& text, const std::string& origin,
                            std::vector<std::string>* seen = nullptr);

// Checks ranges and the combinations that would break the network.
std::string validateSettings(const Settings& settings);

// The access-point settings an operator changed at run time (kept in
// ap-settings.conf and applied over the config file at the next start).
std::string savedApText(const ApConfig& config);
std::string applySavedApText(Settings& settings, const std::string& text);

// Effective settings, one "key=value" per line, secrets shown as "(set)".
std::string describeSettings(const Settings& settings);
std::string settingsHelp(Role role);

// The library's init record for these settings and callbacks.
struct InitCallbacks {
  CorvelSaveCb save;
  CorvelLoadCb load;
  CorvelIfCb setIp;
  CorvelPacketCb packet;
  CorvelIfCb apIp;
  CorvelPairedCb paired;
  CorvelEventCb event;
};
CorvelInitParam makeInitParam(const Settings& settings, const InitCallbacks& callbacks);

// Helpers shared with the control commands.
std::optional<bool> parseBool(const std::string& text);
std::optional<long> parseInteger(const std::string& text, long min, long max);
std::optional<std::array<uint8_t, 16>> parseKeyHex(const std::string& text);
std::optional<std::array<unsigned char, 6>> parseMac(const std::string& text);
std::string macText(const unsigned char mac[6]);
// A network name the library can write into a config line (1..32 bytes,
// no control character); `what` names it in the error.
std::string checkNetworkName(const std::string& name, size_t maxLength);
// A WPA2 passphrase of 8..maxLength printable ASCII characters.
std::string checkPassphrase(const std::string& passphrase, size_t maxLength);
bool validApChannel(long channel);

}  // namespace corvel_app
