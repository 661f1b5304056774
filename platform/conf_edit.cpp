/*
 * Rewrites hostapd.conf and wpa_supplicant.conf as text. SplitLines cuts a file into lines that
 * remember their line end, and an Editor scans the unchanged lines while edits replace whole lines
 * of a working copy by prefix; Finish joins the copy back. EditHostapdConf and
 * EditWpaSupplicantConf decide for each scanned line which edits apply. RewriteConfigFile opens
 * the file for writing, runs one of them, prints the collected descriptions and passes the text to
 * WriteFileAtomic, which replaces the real file through a synced temporary file and a rename. Two
 * fault points let tests make that write fail.
 */
#include "platform/conf_edit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fault.h"
#include "platform/internal.h"

namespace corvel {
namespace platform {

namespace {

// Width of the scanf field the split imitates: a key longer than this makes SplitKeyValue fail,
// and a value is cut to this length.
constexpr size_t kMaxField = 255;  // "%255[^=]"

// hasEnd is false only for a last line that had no "\n", so Finish can rebuild the text byte for
// byte.
struct Line {
  std::string text;  // without the line end
  bool hasEnd;
};

// Example: "a=1\nb=2" gives {"a=1", true} and {"b=2", false}. "a\n" gives one line and no empty
// one after it. Empty text gives no lines.
std::vector<Line> SplitLines(const std::string& text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      lines.push_back({text.substr(pos), false});
      break;
    }
    lines.push_back({text.substr(pos, end - pos), true});
    pos = end + 1;
  }
  return lines;
}

// Reads the original lines and edits a copy of them.
class Editor {
 public:
  // current_ starts as a copy of original_, so edits never change the lines the edit loops iterate
  // over.
  Editor(const std::string& text, const char* fileName)
      : original_(SplitLines(text)), current_(original_), fileName_(fileName) {}

  const std::vector<Line>& original() const { return original_; }

  // Every line that begins with prefix becomes newLine.
  void Replace(const std::string& prefix, const std::string& newLine) {
    // Matches against the working copy, so a line already rewritten by an earlier edit is tested
    // in its new form. Every matching line changes, not only the one being scanned.
    for (Line& line : current_)
      if (line.text.compare(0, prefix.size(), prefix) == 0) line.text = newLine;
  }

  // The same, with a description for standard output. Only for new lines
  // that carry no secret.
  void ReplaceDescribed(const std::string& prefix, const std::string& newLine) {
    // The description is recorded on each call, even when no line matches the prefix.
    result_.printed.push_back(std::string(fileName_) + ": " + prefix + "... -> " + newLine);
    Replace(prefix, newLine);
  }

  // Moves result_ out, so it must be called once, after the last edit.
  EditResult Finish() {
    for (const Line& line : current_) {
      result_.text += line.text;
      if (line.hasEnd) result_.text += '\n';
    }
    return std::move(result_);
  }

 private:
  const std::vector<Line> original_;
  std::vector<Line> current_;
  const char* fileName_;
  EditResult result_;
};

// Only these four channels select hw_mode=a; every other value, 0 included, gives hw_mode=g.
bool IsFiveGigahertz(int channel) {
  return channel == 36 || channel == 38 || channel == 40 || channel == 42;
}

std::string Quoted(const std::string& value) { return "\"" + value + "\""; }

void SyncDirectory(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

}  // namespace

// Example: channel 6 gives "[HT40+]", and channel 7 or 36 gives "[HT40-]".
const char* HtValue(int channel) { return channel >= 1 && channel <= 6 ? "[HT40+]" : "[HT40-]"; }

bool BreaksConfigLine(const std::string& value) {
  return value.find_first_of("\r\n") != std::string::npos;
}

// Example: "wpa_passphrase=ab=cd" gives key "wpa_passphrase" and value "ab". "=x" fails for its
// empty key, and so does a key longer than 255 characters.
bool SplitKeyValue(const std::string& line, std::string* key, std::string* value) {
  size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0 || eq > kMaxField) return false;
  *key = line.substr(0, eq);
  size_t end = line.find('=', eq + 1);
  size_t len = (end == std::string::npos ? line.size() : end) - (eq + 1);
  *value = line.substr(eq + 1, len < kMaxField ? len : kMaxField);
  return true;
}

EditResult EditHostapdConf(const std::string& text, const ApSettings& s) {
  Editor ed(text, "hostapd.conf");
  const std::string ht = HtValue(s.channel);
  for (const Line& line : ed.original()) {
    std::string key, value;
    // The key is cleared rather than the line skipped, so a line that does not split still runs
    // the unconditional wpa edit below.
    if (!SplitKeyValue(line.text, &key, &value)) key.clear();
    if (key == "ssid") ed.ReplaceDescribed("ssid=", "ssid=" + s.ssid);
    if (key == "channel") ed.ReplaceDescribed("channel=", "channel=" + std::to_string(s.channel));
    if (key == "ignore_broadcast_ssid")
      ed.Replace("ignore_broadcast_ssid=", "ignore_broadcast_ssid=" + std::to_string(s.hidden));
    // Runs on every scanned line whatever its key, so every "wpa=" line ends as wpa=0 or wpa=2
    // whenever the file has at least one line.
    ed.Replace("wpa=", s.openNetwork ? "wpa=0" : "wpa=2");
    if (key == "#special") ed.Replace("#special=", "#special=" + std::to_string(s.special));
    // With HT off, an active ht_capab line is commented out and every "beacon_int=" line becomes
    // "#beacon_int=200". For example, htCapab false with channel 11 turns "ht_capab=[HT40+]" into
    // "#ht_capab=[HT40-]".
    if (key == "ht_capab") {
      if (s.htCapab) {
        ed.Replace("ht_capab=", "ht_capab=" + ht);
      } else {
        ed.Replace("ht_capab=", "#ht_capab=" + ht);
        ed.Replace("beacon_int=", "#beacon_int=200");
      }
    }
    // The reverse case: with HT on, a commented ht_capab line and any commented beacon_int line
    // become active again, with beacon_int set to 200. With HT off, the comment only takes the
    // current HT value.
    if (key == "#ht_capab") {
      if (s.htCapab) {
        ed.Replace("#ht_capab=", "ht_capab=" + ht);
        ed.Replace("#beacon_int=", "beacon_int=200");
      } else {
        ed.Replace("#ht_capab=", "#ht_capab=" + ht);
      }
    }
    // Not described, so the passphrase never reaches standard output.
    if (key == "wpa_passphrase") ed.Replace("wpa_passphrase=", "wpa_passphrase=" + s.passphrase);
    if (key == "hw_mode")
      ed.Replace("hw_mode=", IsFiveGigahertz(s.channel) ? "hw_mode=a" : "hw_mode=g");
  }
  return ed.Finish();
}

EditResult EditWpaSupplicantConf(const std::string& text, const StaSettings& s) {
  Editor ed(text, "wpa_supplicant.conf");
  const std::string ssidLine = "ssid=" + Quoted(s.ssid);
  for (const Line& line : ed.original()) {
    std::string key, value;
    // Lines without a usable key are skipped here. The network name is always written quoted and
    // uncommented, so "#ssid=old" becomes ssid="home".
    if (!SplitKeyValue(line.text, &key, &value)) continue;
    if (key == "#ssid") ed.ReplaceDescribed("#ssid=", ssidLine);
    if (key == "ssid") ed.ReplaceDescribed("ssid=", ssidLine);
    // Secured: any psk line, commented or not, gets the quoted passphrase, and key_mgmt=NONE is
    // commented out. Open: the psk line is commented out and loses its value, and a commented
    // key_mgmt=NONE is restored.
    if (s.secured) {
      if (key == "#psk") ed.Replace("#psk=", "psk=" + Quoted(s.passphrase));
      if (key == "psk") ed.Replace("psk=", "psk=" + Quoted(s.passphrase));
      if (key == "key_mgmt" && value == "NONE")
        ed.ReplaceDescribed("key_mgmt=NONE", "#key_mgmt=NONE");
    } else {
      if (key == "psk") ed.ReplaceDescribed("psk=", "#psk=");
      if (key == "#key_mgmt" && value == "NONE")
        ed.ReplaceDescribed("#key_mgmt=NONE", "key_mgmt=NONE");
    }
  }
  return ed.Finish();
}

bool ReadConfigFile(const std::string& path, std::string* text) {
  // O_RDWR makes a file the process cannot write fail here, before any edit runs. The size bound
  // is the string's own maximum.
  return ReadWholeFile(path, O_RDWR, text->max_size(), text);
}

bool WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string target = path;
  // Follows symbolic links, so the rename replaces the real file and leaves the link in place.
  if (char* real = realpath(path.c_str(), nullptr)) {
    target = real;
    free(real);
  }
  struct stat old;
  const bool haveOld = stat(target.c_str(), &old) == 0;
  // Example: "/etc/hostapd.conf" gives dir "/etc" and base "hostapd.conf", so the temporary file
  // is "/etc/.hostapd.conf.XXXXXX". "/x" gives dir "/", and a bare "x" gives ".". The same
  // directory keeps the rename on one file system.
  const size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  std::string temp = dir + "/." + base + ".XXXXXX";
  // mkostemp fills in the X's of temp in place, so afterwards temp names the created file.
  UniqueFd fd(mkostemp(&temp[0], O_CLOEXEC));
  if (!fd.valid()) {
    perror("config temp file");
    return false;
  }
  // An armed kConfigNoSpace point skips the write and fails with ENOSPC.
  bool ok = !FaultAt(FaultPoint::kConfigNoSpace) ? corvel::WriteAll(fd.get(), text)
                                                 : (errno = ENOSPC, false);
  if (ok && haveOld) {
    // Without an old file, the temporary file keeps mkostemp's mode. The owner is copied only when
    // running as root.
    ok = fchmod(fd.get(), old.st_mode & 07777) == 0;
    if (ok && geteuid() == 0 && fchown(fd.get(), old.st_uid, old.st_gid) != 0) ok = false;
  }
  ok = ok && fsync(fd.get()) == 0;
  // The close is attempted even after an earlier failure, and a failed close also fails the call.
  ok = fd.Reset() == 0 && ok;
  // An armed kConfigRename point skips the rename and fails with EIO.
  ok = ok && (FaultAt(FaultPoint::kConfigRename) ? (errno = EIO, false)
                                                 : rename(temp.c_str(), target.c_str()) == 0);
  if (!ok) {
    // errno is saved around unlink so that perror reports the failure that caused the cleanup.
    int err = errno;
    unlink(temp.c_str());
    errno = err;
    perror("config write");
    return false;
  }
  // Syncs the directory so that the rename itself is durable; the result of this step is not
  // checked.
  SyncDirectory(dir);
  return true;
}

int RewriteConfigFile(const std::string& path,
                      const std::function<EditResult(const std::string&)>& edit) {
  std::string text;
  if (!ReadConfigFile(path, &text)) {
    printf("open error");
    return -1;
  }
  const EditResult result = edit(text);
  // Descriptions are printed before the write, so they appear even when the write then fails.
  for (const std::string& line : result.printed) printf("%s\n", line.c_str());
  return WriteFileAtomic(path, result.text) ? 0 : -1;
}

}  // namespace platform
}  // namespace corvel
