// The access point through hostapd: start, stop, detection, and the
// settings in hostapd.conf.
#include <stdlib.h>

#include <memory>

#include "platform/conf_edit.h"
#include "platform/internal.h"
#include "platform/seam.h"

using namespace corvel::platform;

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Copies a value into a 32-byte field, zero-padded, cut to 32 bytes.
void CopyField32(char* field, const std::string& value) {
  memset(field, 0, 32);
  memcpy(field, value.data(), value.size() < 32 ? value.size() : 32);
}

// "%d" of the value; the output is left alone when it holds no number.
bool ReadDecimal(const std::string& value, int* out) { return sscanf(value.c_str(), "%d", out) == 1; }

}  // namespace

int Velmo_ApMode_Start(void) {
  return NoThrow(-1, [] {
    PlatformLock lock;
    RunCommand("ifconfig p2p0 up");
    RunCommand("hostapd  " + ShellQuote(ConfigPath("hostapd.conf")) + " -B -ddddd");
    return 0;
  });
}

int Velmo_ApMode_Stop(void) {
  return NoThrow(-1, [] {
    PlatformLock lock;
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
      printf("[velmo]ap network name or passphrase holds a line break: refused, hostapd.conf unchanged\n");
      return -1;
    }
    return RewriteConfigFile(ConfigPath("hostapd.conf"),
                             [&](const std::string& text) { return EditHostapdConf(text, settings); });
  });
}

int Velmo_Get_ApSsid(char* ssid, char* passphrase, int* channel, uint8_t* htCapab,
                     uint8_t* openNetwork, int* hidden) {
  return NoThrow(-1, [&] {
    PlatformLock lock;
    if (htCapab != nullptr) *htCapab = 0;  // also when the file cannot be read
    File file(fopen(ConfigPath("hostapd.conf").c_str(), "re"), fclose);
    if (!file) {
      printf("open error");
      return -1;
    }
    char buf[512];
    while (fgets(buf, sizeof buf, file.get()) != nullptr) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      std::string key, value;
      if (!SplitKeyValue(line, &key, &value)) continue;
      // hostapd takes everything after the first "=" as the name or the
      // passphrase; so do we, or a passphrase holding "=" would come back cut.
      const std::string whole = line.substr(key.size() + 1);
      if (key == "ssid" && ssid != nullptr) CopyField32(ssid, whole);
      if (key == "channel" && channel != nullptr) ReadDecimal(value, channel);
      if (key == "wpa" && openNetwork != nullptr) {
        int wpa = -1;
        *openNetwork = ReadDecimal(value, &wpa) && wpa == 0 ? 1 : 0;
      }
      if (key == "wpa_passphrase" && passphrase != nullptr) CopyField32(passphrase, whole);
      if (key == "ht_capab" && htCapab != nullptr) *htCapab = 1;
      if (key == "ignore_broadcast_ssid" && hidden != nullptr) ReadDecimal(value, hidden);
    }
    return 0;
  });
}

int Velmo_Get_ApChannel(void) {
  return NoThrow(-1, [] {
    PlatformLock lock;
    char value[64] = {0};
    if (Velmo_Seek_KeyValue(ConfigPath("hostapd.conf").c_str(), "channel", value) != 0) return -1;
    return atoi(value);
  });
}
