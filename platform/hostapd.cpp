// The access point through hostapd: start, stop, detection, and the
// settings in hostapd.conf.
#include <stdlib.h>

#include <memory>

#include "platform/conf_edit.h"
#include "platform/internal.h"
#include "platform/parse.h"
#include "platform/seam.h"

using namespace corvel::platform;

namespace {

// Copies a value into a 32-byte field, zero-padded, cut to 32 bytes.
void CopyField32(char* field, const std::string& value) {
  memset(field, 0, 32);
  memcpy(field, value.data(), value.size() < 32 ? value.size() : 32);
}

constexpr int kReleaseWaitMs = 1000;
constexpr int kReleasePollMs = 50;

// hostapd's monitor interface ("mon." + its interface) is up while it runs.
bool HostapdHoldsInterface() {
  for (const std::string& name : UpInterfaceNames())
    if (name.compare(0, 4, "mon.") == 0) return true;
  return false;
}

}  // namespace

// Starts and stops run one at a time, under hostapd's own lock rather than
// `mutex`: hostapd reads hostapd.conf once at its start, and a rewrite
// replaces the file whole (rename), so it sees the old or the new file, never
// half of one.
int Velmo_ApMode_Start(void) {
  return NoThrow(-1, [] {
    ResourceLock daemon(Resource::kHostapd);
    // A hostapd that was just told to stop may still hold the interface:
    // start once it has let go, as long as a fixed pause used to give it.
    for (int waited = 0; HostapdHoldsInterface() && waited < kReleaseWaitMs;
         waited += kReleasePollMs)
      corvel::sys::SleepMs(kReleasePollMs);
    RunCommand("ifconfig p2p0 up");
    RunCommand("hostapd  " + ShellQuote(ConfigPath("hostapd.conf")) + " -B -ddddd");
    return 0;
  });
}

int Velmo_ApMode_Stop(void) {
  return NoThrow(-1, [] {
    ResourceLock daemon(Resource::kHostapd);
    RunCommandRetryOnce("busybox killall hostapd");
    RunCommand("ifconfig p2p0 down");
    return 0;
  });
}

// hostapd runs while an interface whose name begins with "mon." is up. This
// reads the same fact as the first line of `ifconfig | grep mon.`: the first
// listed interface whose name line holds "mon" followed by any character
// (every name line goes on after the name) decides, by its first letter.
int Velmo_Check_Ap(void) {
  return NoThrow(-1, [] {
    for (const std::string& name : UpInterfaceNames()) {
      if (name.find("mon") == std::string::npos) continue;
      if (name[0] == 'm') {
        fprintf(stderr, "[velmo_wifi]AP UP\n");
        return 0;
      }
      break;
    }
    fprintf(stderr, "[velmo_wifi]AP DOWN\n");
    return -1;
  });
}

int Velmo_Get_ApStatus(void) { return 0; }

int Velmo_Set_ApSsid(const char* ssid, const char* passphrase, int channel, int special,
                     uint8_t htCapab, uint8_t openNetwork, int hidden) {
  return NoThrow(-1, [&] {
    PlatformLock lock;
    if (ssid == nullptr || passphrase == nullptr) {
      printf("[velmo]ap ssid or passphrase is NULL\n");
      return -1;
    }
    ApSettings settings;
    settings.ssid = ssid;
    settings.passphrase = passphrase;
    settings.channel = channel;
    settings.special = special;
    settings.hidden = hidden;
    settings.htCapab = htCapab != 0;
    settings.openNetwork = openNetwork != 0;
    if (BreaksConfigLine(settings.ssid) || BreaksConfigLine(settings.passphrase)) {
      printf(
          "[velmo]ap network name or passphrase holds a line break: refused, hostapd.conf "
          "unchanged\n");
      return -1;
    }
    return RewriteConfigFile(ConfigPath("hostapd.conf"), [&](const std::string& text) {
      return EditHostapdConf(text, settings);
    });
  });
}

int Velmo_Get_ApSsid(char* ssid, char* passphrase, int* channel, uint8_t* htCapab,
                     uint8_t* openNetwork, int* hidden) {
  return NoThrow(-1, [&] {
    PlatformLock lock;
    if (htCapab != nullptr) *htCapab = 0;  // also when the file cannot be read
    // The file is read whole, so no line is ever split into pieces that
    // could read as keys of their own.
    std::string text;
    if (!ReadTextFile(ConfigPath("hostapd.conf"), &text)) {
      printf("open error");
      return -1;
    }
    const HostapdFields f = ReadHostapdFields(text);
    if (f.hasSsid && ssid != nullptr) CopyField32(ssid, f.ssid);
    if (f.hasChannel && channel != nullptr) *channel = f.channel;
    if (f.hasWpa && openNetwork != nullptr) *openNetwork = f.wpa == 0 ? 1 : 0;
    if (f.hasPassphrase && passphrase != nullptr) CopyField32(passphrase, f.passphrase);
    if (htCapab != nullptr) *htCapab = f.htCapab ? 1 : 0;
    if (f.hasHidden && hidden != nullptr) *hidden = f.hidden;
    return 0;
  });
}

// The channel hostapd will use, read as Velmo_Get_ApSsid reads it: the
// channel line itself, never a comment that mentions the word. -1 when there
// is none or its value is no channel number.
int Velmo_Get_ApChannel(void) {
  return NoThrow(-1, [] {
    PlatformLock lock;
    const std::string path = ConfigPath("hostapd.conf");
    std::string text;
    if (!ReadTextFile(path, &text)) {
      printf("open error %s\n", path.c_str());
      return -1;
    }
    const HostapdFields f = ReadHostapdFields(text);
    if (!f.hasChannel) {
      printf("get key %s fail\n", "channel");
      return -1;
    }
    return f.channel;
  });
}
