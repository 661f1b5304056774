// Line-by-line rewriting of hostapd.conf and wpa_supplicant.conf.
//
// The edits are pure functions from the file's text to the new text: every
// line of the file as it was when the call began is read in turn, split into
// key and value, and the edits whose condition holds replace every line that
// begins with their prefix (of the text being built) by their new line. Each
// replaced line keeps its own line end, so a last line without one stays so.
// The caller then writes the text whole with WriteFileAtomic.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvel {
namespace platform {

struct ApSettings {
  std::string ssid;
  std::string passphrase;
  int channel = 0;
  int special = 0;
  int hidden = 0;
  bool htCapab = false;
  bool openNetwork = false;
};

struct StaSettings {
  std::string ssid;
  std::string passphrase;  // used only when secured
  bool secured = false;
};

struct EditResult {
  std::string text;
  // Descriptions of the edits, for standard output. Never holds the
  // passphrase: the edits that write it are not described.
  std::vector<std::string> printed;
};

// "[HT40+]" for channels 1 to 6, "[HT40-]" for every other channel.
const char* HtValue(int channel);

// True when the text would split or inject a configuration line.
bool BreaksConfigLine(const std::string& value);

// "%[^=]=%[^=]": the key is the text before the first "=", the value the text
// after it up to the next "=" or the end (line end not included). False for
// a line without "=" or with an empty key.
bool SplitKeyValue(const std::string& line, std::string* key, std::string* value);

EditResult EditHostapdConf(const std::string& text, const ApSettings& settings);
EditResult EditWpaSupplicantConf(const std::string& text, const StaSettings& settings);

// Reads a configuration file that must be open for reading and writing.
// False (errno set) when it cannot be opened so.
bool ReadConfigFile(const std::string& path, std::string* text);

// Writes the text to a temporary file in the file's directory (following a
// symbolic link to the real file), syncs it, gives it the old file's mode and
// owner, renames it into place and syncs the directory. On failure the
// temporary file is removed, the old file is unchanged, and false is returned.
bool WriteFileAtomic(const std::string& path, const std::string& text);

// The whole rewrite: reads the file, applies the edit, prints its
// descriptions and writes the result with WriteFileAtomic. 0, or -1 after
// printing "open error" when the file cannot be opened for reading and
// writing, or when it cannot be written.
int RewriteConfigFile(const std::string& path,
                      const std::function<EditResult(const std::string&)>& edit);

}  // namespace platform
}  // namespace corvel
