/*
 * Turns text from wpa_cli, wpa_supplicant's control replies and the daemons' configuration files
 * into checked values, with no state kept between calls. Text is first cut into lines by
 * SplitTextLines. A scan line is then split into five tab columns and kept only if its BSSID has
 * the right shape, its numbers pass ParseRangedInt and its frequency maps to a channel. A network
 * name is matched by escaping it first with EscapeSsid, then comparing it whole with the listed
 * column. FindConfigValue and StatusStateCode stop at the first matching line, while
 * ReadHostapdFields lets later lines overwrite earlier ones.
 */
#include "platform/parse.h"

#include <stdio.h>

namespace corvel {
namespace platform {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsBssidText(const std::string& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < 17; ++i) {
    // Positions 2, 5, 8, 11 and 14 must be ":" and the rest hex digits of either case, as in
    // "aa:bb:cc:dd:ee:ff".
    if (i % 3 == 2 ? s[i] != ':' : !IsHex(s[i])) return false;
  }
  return true;
}

// The columns of a line split at tabs; the last one keeps any further tab.
std::vector<std::string> Columns(const std::string& line, size_t count) {
  std::vector<std::string> cols;
  size_t pos = 0;
  // Splits at most count-1 times, so with count 5 a network name holding a tab stays whole in the
  // fifth column; a line with fewer tabs yields fewer columns, which the caller rejects.
  while (cols.size() + 1 < count) {
    size_t tab = line.find('\t', pos);
    if (tab == std::string::npos) break;
    cols.push_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
  cols.push_back(line.substr(pos));
  return cols;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool ParseRangedInt(const std::string& text, long lo, long hi, int* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Rejects both "" and a lone sign.
  if (i == text.size()) return false;
  // Accumulate toward the sign with a bound well above any accepted value,
  // so that no digit string can overflow.
  const long limit = (hi > -lo ? hi : -lo);
  long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Once value passes limit, later digits are read but not added, so value stays at most
    // limit*10+9. With lo -1000 and hi 1000, "99999" stops at 9999 and is refused below.
    if (value <= limit) value = value * 10 + (text[i] - '0');
  }
  if (value > limit) return false;
  if (negative) value = -value;
  if (value < lo || value > hi) return false;
  *out = int(value);
  return true;
}

int ChannelOfFrequency(long mhz) {
  if (mhz == 2484) return 14;
  // For example 2437 MHz gives (2437-2407)/5 = 6.
  if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0) return int((mhz - 2407) / 5);
  // 5180 MHz gives 36; the ends 5160 and 5885 give 32 and 177.
  if (mhz >= 5160 && mhz <= 5885 && mhz % 5 == 0) return int((mhz - 5000) / 5);
  return 0;
}

std::vector<std::string> SplitTextLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    // "a\r\n\nb" gives "a", "" and "b"; a final "\n" adds no empty line, and empty text gives
    // none.
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = next;
  }
  return lines;
}

bool ParseScanResultLine(const std::string& line, ScanLine* out) {
  const std::vector<std::string> cols = Columns(line, 5);
  // The header line fails here, since its first column is not a BSSID.
  if (cols.size() != 5 || !IsBssidText(cols[0])) return false;
  int frequency = 0, signal = 0;
  if (!ParseRangedInt(cols[1], 1, 100000, &frequency)) return false;
  if (!ParseRangedInt(cols[2], -1000, 1000, &signal)) return false;
  const int channel = ChannelOfFrequency(frequency);
  // A readable frequency outside the channel grid still discards the line.
  if (channel == 0) return false;
  out->bssid = cols[0];
  out->frequency = frequency;
  out->channel = channel;
  out->signal = signal;
  out->flags = cols[3];
  out->ssid = cols[4];
  return true;
}

std::string EscapeSsid(const std::string& ssid) {
  std::string out;
  for (unsigned char c : ssid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\033':
        out += "\\e";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 32 && c <= 126) {
          out += char(c);
        } else {
          char hex[5];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
  }
  return out;
}

bool FindNetworkInScan(const std::string& listing, const std::string& ssid, ScanLine* best) {
  if (ssid.empty()) return false;
  const std::string listed = EscapeSsid(ssid);
  bool found = false;
  for (const std::string& line : SplitTextLines(listing)) {
    ScanLine entry;
    // The caller's raw name is escaped once, so it compares equal to the listed column text.
    if (!ParseScanResultLine(line, &entry) || entry.ssid != listed) continue;
    // ">=" lets a later line of equal strength replace an earlier one.
    if (!found || entry.signal >= best->signal) *best = entry;
    found = true;
  }
  return found;
}

int StatusStateCode(const std::string& reply) {
  for (const std::string& line : SplitTextLines(reply)) {
    // A line shorter than the key cannot compare equal, so it is skipped.
    if (line.compare(0, 10, "wpa_state=") != 0) continue;
    const std::string state = line.substr(10);
    if (state == "COMPLETED") return 0;
    if (state == "INTERFACE_DISABLED") return -1;
    if (state == "INACTIVE") return -2;
    if (state == "DISCONNECTED") return -3;
    return -4;
  }
  return -4;
}

bool FindConfigValue(const std::string& text, const std::string& key, std::string* value) {
  if (key.empty()) return false;
  for (const std::string& line : SplitTextLines(text)) {
    size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) ++start;
    if (start == line.size() || line[start] == '#') continue;
    // With key "ssid", a line "ssid2=x" passes here but fails below, because "=" must follow the
    // key directly; the value keeps any trailing blanks.
    if (line.compare(start, key.size(), key) != 0) continue;
    const size_t eq = start + key.size();
    if (eq >= line.size() || line[eq] != '=') continue;
    *value = line.substr(eq + 1);
    return true;
  }
  return false;
}

bool ControlDirOfValue(const std::string& value, size_t maxLen, std::string* dir) {
  std::string d = value;
  // "DIR=/var/run/x GROUP=netdev" becomes "/var/run/x".
  if (d.compare(0, 4, "DIR=") == 0) {
    d = d.substr(4);
    const size_t group = d.find(" GROUP=");
    if (group != std::string::npos) d.resize(group);
  }
  while (!d.empty() && IsBlank(d.back())) d.pop_back();
  if (d.empty() || d.size() > maxLen) return false;
  *dir = d;
  return true;
}

HostapdFields ReadHostapdFields(const std::string& text) {
  HostapdFields f;
  for (const std::string& line : SplitTextLines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = line.substr(0, eq);
    // hostapd takes everything after the first "=" as the value.
    const std::string value = line.substr(eq + 1);
    if (key == "ssid") {
      f.ssid = value;
      f.hasSsid = true;
    } else if (key == "wpa_passphrase") {
      f.passphrase = value;
      f.hasPassphrase = true;
    } else if (key == "channel") {
      // A bad value leaves both the earlier channel and the earlier flag in place, because
      // ParseRangedInt does not write on failure.
      f.hasChannel = ParseRangedInt(value, 0, 255, &f.channel) || f.hasChannel;
    } else if (key == "wpa") {
      f.hasWpa = true;
      // An unusable value still marks the key as present, with wpa set to -1.
      if (!ParseRangedInt(value, 0, 3, &f.wpa)) f.wpa = -1;
    } else if (key == "ignore_broadcast_ssid") {
      f.hasHidden = ParseRangedInt(value, 0, 2, &f.hidden) || f.hasHidden;
    } else if (key == "ht_capab") {
      f.htCapab = true;
    }
  }
  return f;
}

}  // namespace platform
}  // namespace corvel
