// Pure parsers of what reaches the layer from outside: wpa_cli's scan-result
// lines, wpa_supplicant's STATUS reply and the two daemon configuration
// files. None of them touches a file, a process or a lock, so each can be
// tested by table and fuzzed on its own.
//
// Everything here treats its input as hostile: a key is only the text before
// the first "=" of a line that starts with it, comments are skipped, numbers
// are range-checked instead of wrapping, and a network name is compared whole
// with the column that holds it, never searched for in a line.
#pragma once

#include <string>
#include <vector>

namespace corvel {
namespace platform {

// A decimal integer that is the whole text: an optional "-" or "+", then
// digits, nothing else (no blanks). False when it is not one or when it lies
// outside [lo, hi]; *out is then left alone.
bool ParseRangedInt(const std::string& text, long lo, long hi, int* out);

// The Wi-Fi channel of a centre frequency in MHz: 2412..2472 -> 1..13,
// 2484 -> 14, 5160..5885 on the 5 MHz grid -> 32..177. 0 for any other value.
int ChannelOfFrequency(long mhz);

// The lines of a text, each without its "\n" and without one "\r" before it.
std::vector<std::string> SplitTextLines(const std::string& text);

// ---------------------------------------------------------------------------
// wpa_cli scan_result(s)

// One line of the listing: "bssid<TAB>frequency<TAB>signal<TAB>flags<TAB>ssid".
struct ScanLine {
  std::string bssid;  // 17 characters, as listed (lower case)
  int frequency = 0;  // MHz
  int channel = 0;    // from the frequency, never 0 for a parsed line
  int signal = 0;     // dBm
  std::string flags;
  std::string ssid;  // as listed: escaped (see EscapeSsid)
};

// False for the header line and for anything that is not a well-formed
// result line: a BSSID that is not six hex pairs joined by ":", a frequency
// that is no Wi-Fi channel (1..100000 MHz is read, then mapped), a signal
// outside -1000..1000, or fewer than five columns.
bool ParseScanResultLine(const std::string& line, ScanLine* out);

// A network name as wpa_supplicant lists it: "\"" and "\\" escaped, ESC,
// line feed, carriage return and tab as \e \n \r \t, other bytes outside
// 32..126 as \xNN.
std::string EscapeSsid(const std::string& ssid);

// The access point to use for the network `ssid` in a listing: among the
// lines whose name column equals the name exactly, the one with the strongest
// signal; of equally strong ones, the one listed last. False when there is
// none (an empty name matches nothing: hidden networks list an empty name).
bool FindNetworkInScan(const std::string& listing, const std::string& ssid, ScanLine* best);

// ---------------------------------------------------------------------------
// wpa_supplicant STATUS reply

// The connection state of a STATUS reply, from the line whose key is
// exactly "wpa_state" (the first such line): 0 COMPLETED,
// -1 INTERFACE_DISABLED, -2 INACTIVE, -3 DISCONNECTED, -4 any other state
// or no such line.
int StatusStateCode(const std::string& reply);

// ---------------------------------------------------------------------------
// Configuration files

// The value of the first line of `text` whose key is exactly `key`: the line
// starts with the key (after blanks, as the daemons allow), "=" follows it,
// the value is the rest of the line without its line end. Comment lines
// ("#" first) are skipped. False when no line has the key.
bool FindConfigValue(const std::string& text, const std::string& key, std::string* value);

// wpa_supplicant's control directory from the value of "ctrl_interface":
// either the directory itself or "DIR=<directory> GROUP=<group>". False when
// the directory is empty or longer than maxLen characters.
bool ControlDirOfValue(const std::string& value, size_t maxLen, std::string* dir);

// The access-point settings as hostapd.conf holds them. Each field is set
// only when its key occurs with a usable value (the last such line wins, as
// hostapd reads it); numbers out of range are ignored.
struct HostapdFields {
  bool hasSsid = false, hasPassphrase = false, hasChannel = false, hasWpa = false,
       hasHidden = false;
  std::string ssid;        // everything after the first "="
  std::string passphrase;  // likewise
  int channel = 0;         // 0..255
  int wpa = 0;             // 0..3, or -1 when the value is no such number
  int hidden = 0;          // ignore_broadcast_ssid, 0..2
  bool htCapab = false;    // an active "ht_capab" line
};
HostapdFields ReadHostapdFields(const std::string& text);

}  // namespace platform
}  // namespace corvel
