/*
 * Connects the node's access point to the platform layer. It reads and writes the hostapd
 * settings, initialises the driver when WifiApControl is built, and puts the encrypted PriData
 * payload into the beacons. The constructor and Advertise hold Global.lock while they change
 * shared configuration. SetPriData itself takes no lock, so its callers hold it.
 * BackToOwnAccessPoint restarts the access point from the stored configuration and re-advertises.
 * The bridge helpers wrap the platform calls, which need writable interface names.
 */
#include "pairing/wifi_ap_control.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/global.h"
#include "core/node_state.h"
#include "core/names.h"
#include "core/logger.h"
#include "pairing/pri_data.h"
#include "platform/seam.h"

namespace {

bool ChannelUsable(int channel) {
  // The valid channels are the 2.4 GHz channels 1 to 14 plus the single repeater 5 GHz channel.
  return (channel >= 1 && channel <= 14) || channel == kRepeater5gChannel;
}

int HexNibble(char c) {
  // A character that is not a hex digit counts as 0, so malformed MAC text never fails and yields
  // zero nibbles.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

int WriteApSettings(const ApConfig& ap) {
  char ssid[33] = {}, pass[33] = {};
  // The 33-byte buffers add the terminator that a full 32-byte field lacks.
  std::memcpy(ssid, ap.ssid, 32);
  std::memcpy(pass, ap.passphrase, 32);
  return Velmo_Set_ApSsid(ssid, pass, ap.channel, 0, ap.htCapab, ap.openNetwork, 0);
}

int ReadApSettings(ApConfig* ap) {
  int hidden = 0;
  return Velmo_Get_ApSsid(ap->ssid, ap->passphrase, &ap->channel, &ap->htCapab, &ap->openNetwork,
                          &hidden);
}

ApConfig FollowApSettings() {
  // Starting from the repeater copy keeps any field that ReadApSettings does not fill. The
  // platform's result is ignored, so a failed read stores the old copy back.
  ApConfig ap = CopyRepeaterApConfig();
  ReadApSettings(&ap);
  StoreRepeaterApConfig(ap);
  return ap;
}

WifiApControl::WifiApControl() {
  Global& g = Global::GetInstance();
  std::lock_guard<std::mutex> guard(g.lock);
  level = kNoLevel;

  // Driver setup happens under Global.lock, so no query sees a half-filled apConfig.
  if (Velmo_Wifi_Init(g.koPath, g.confPath) != 0) throw corvel::WifiInitFailed();

  if (g.fwDebug) {
    system_cmd("iwpriv wlan0 fwdbg 1");
    system_cmd("iwpriv wlan0 fwcmd ccastart");
    system_cmd("iwpriv wlan0 fwcmd set_rate_print,1");
  }

  if (g.apConfig.ssid[0] == '\0') {
    char text[18] = {};
    Velmo_Get_MacAddr(text, g.apIfName.c_str(), sizeof text);
    // With no configured name, the default is the interface MAC text with its first character
    // replaced by 'S'.
    text[0] = 'S';
    std::memset(g.apConfig.ssid, 0, sizeof g.apConfig.ssid);
    std::memcpy(g.apConfig.ssid, text, std::strlen(text));
  }

  // A channel of 0 means none was configured, so the channel the platform already holds is kept.
  if (g.apConfig.channel == 0) {
    ApConfig scratch{};
    ReadApSettings(&scratch);
    g.apConfig.channel = scratch.channel;
  }

  // Writing and then reading back makes g.apConfig hold exactly what the platform stored before
  // the channel check.
  WriteApSettings(g.apConfig);
  ReadApSettings(&g.apConfig);

  const int channel = g.apConfig.channel;
  if (!ChannelUsable(channel)) {
    KLOG(libkem::Error, "error channel=%d", channel);
    std::fprintf(stderr, "error channel=%d\n", channel);
    throw corvel::ChannelError();
  }
  // The configuration is written again unless the channel is the repeater 5 GHz channel.
  if (channel != kRepeater5gChannel) {
    std::fprintf(stderr, "##################set:%d\n", channel);
    WriteApSettings(g.apConfig);
  }

  if (g.txPowerCtrl) {
    system_cmd(g.apConfig.htCapab ? "iwpriv wlan0 set_txpower 3" : "iwpriv wlan0 set_txpower 1");
    system_cmd("iwpriv wlan0 fwcmd set_txpower,63");
  }

  // The driver's interfaces appear a moment after the module is loaded:
  // look every 50 ms for the first second, then once a second with a log.
  for (int waited = 0; waited < 1000 && !corvel::sys::PathExists("/sys/class/net/wlan0");
       waited += 50)
    corvel::sys::SleepMs(50);
  // After the first second, this loop never gives up. The constructor blocks, logging once a
  // second, until wlan0 exists.
  while (!corvel::sys::PathExists("/sys/class/net/wlan0")) {
    KLOG(libkem::Error, "wlan0 up failed");
    corvel::sys::SleepMs(1000);
  }

  // The repeater copy starts equal to the node's own configuration. FollowApSettings later
  // refreshes it.
  g.repeaterApConfig = g.apConfig;
  Velmo_Bridge_Init();
}

void WifiApControl::SetPriData(int lvl, int st, double rel) {
  // The log applies the same masking as the payload: level's low 8 bits and the rela byte.
  KLOG(libkem::Info, "Insert wifi pri data;level=%d,rela=%d", lvl & 0xFF, RelaByte(rel));
  Global& g = Global::GetInstance();
  // An unreadable configuration leaves the record zero: the payload is then
  // built from empty fields and inserted all the same.
  ApConfig ap{};
  ReadApSettings(&ap);
  std::string text;
  try {
    text = PriDataText(lvl, st, rel, ap, g.pairKey);
  } catch (const std::exception& e) {
    KLOG(libkem::Error, "payload not built: %s", e.what());
    // Nothing is inserted when the payload cannot be built.
    return;
  }
  Velmo_Insert_UserData(g.apIfName.c_str(), text.c_str());
}

void WifiApControl::Advertise(int lvl, double rel) {
  Global& g = Global::GetInstance();
  std::lock_guard<std::mutex> guard(g.lock);
  const int st = Velmo_Get_ApStatus();
  // These stored values let later callers re-advertise, as BackToOwnAccessPoint does with
  // ap.level.
  level = lvl;
  status = st;
  relation = rel;
  SetPriData(lvl, st, rel);
}

void BackToOwnAccessPoint(NodeState& node, WifiApControl& ap, const char* note,
                          ApSwitchPauses pauses) {
  node.eventCb(CORVEL_EVENT_AP_CHANGING);
  // A pause of zero or less is skipped.
  if (pauses.beforeStopMs > 0) corvel::sys::SleepMs(pauses.beforeStopMs);
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();
  if (note) KLOG(libkem::Error, "%s", note);
  if (pauses.afterStopMs > 0) corvel::sys::SleepMs(pauses.afterStopMs);
  // CopyApConfig supplies the node's own settings, not the repeater's.
  WriteApSettings(CopyApConfig());
  if (pauses.beforeStartMs > 0) corvel::sys::SleepMs(pauses.beforeStartMs);
  Velmo_ApMode_Start();  // waits for the stopped hostapd to let go of the interface
  // The relation is reset to 0.0 on the node's own network, and the level is kept.
  ap.Advertise(ap.level, 0.0);
  node.apIpCb(kApIfName);
  // CORVEL_EVENT_AP_UP is sent only when the platform confirms that the access point runs.
  if (Velmo_Check_Ap() == 0) node.eventCb(CORVEL_EVENT_AP_UP);
  if (InBridge(kApIfName)) BridgeDel(kApIfName);
  if (InBridge(kStaIfName)) BridgeDel(kStaIfName);
}

void WifiApControl::getMac(const char* text, unsigned char* mac) {
  if (!mac) return;
  std::memset(mac, 0, 6);
  if (text) {
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
      // A field is the text up to the next ':'; its first two characters count.
      const char* end = std::strchr(p, ':');
      const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
      // Worked example: "1A:2B:3C:4D:5E:6F" gives 0x1A to 0x6F. "A:B" gives 0xA0, then 0xB0, and
      // the loop stops with the last four bytes 0.
      const int hi = len > 0 ? HexNibble(p[0]) : 0;
      const int lo = len > 1 ? HexNibble(p[1]) : 0;
      mac[i] = static_cast<unsigned char>(hi << 4 | lo);
      if (!end) break;
      p = end + 1;
    }
  }
  KLOG(libkem::Debug, "ON GetMac = 0x%x\t0x%x\t0x%x\t0x%x\t0x%x\t0x%x\n", mac[0], mac[1], mac[2],
       mac[3], mac[4], mac[5]);
}

int WifiApControl::GetMacAddr(unsigned char* mac) {
  char text[18] = {};
  Velmo_Get_MacAddr(text, Global::GetInstance().apIfName.c_str(), sizeof text);
  getMac(text, mac);
  // It always returns 6, even when the platform wrote no MAC text.
  return 6;
}

namespace {
// The platform takes a writable name; ours are constants.
struct IfName {
  // Names longer than 15 characters are truncated, and a null name becomes empty.
  explicit IfName(const char* s) { std::snprintf(text, sizeof text, "%s", s ? s : ""); }
  char text[16];
};
}  // namespace

bool InBridge(const char* ifname) { return Velmo_Check_BridgeInterface(ifname) == 0; }

int BridgeAdd(const char* ifname) {
  IfName n(ifname);
  return Velmo_Bridge_Add(n.text);
}

int BridgeDel(const char* ifname) {
  IfName n(ifname);
  return Velmo_Bridge_Del(n.text);
}

void BridgeWith(const char* uplink) {
  // All three members are removed first, so the bridge ends up holding only the access point and
  // uplink, each added once.
  BridgeDel(kApIfName);
  BridgeDel(kWiredIfName);
  BridgeDel(kStaIfName);
  BridgeAdd(kApIfName);
  BridgeAdd(uplink);
}
