// Shared pieces of the chip platform layer: command runners, the layer's
// lock, the module/configuration directories, kernel reads of interface and
// bridge facts, and the byte codecs of the driver records.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "corvel.h"

namespace corvel {
namespace platform {

// ---------------------------------------------------------------------------
// Exported functions never let an exception out: it becomes `failure`.
template <class Result, class F>
Result NoThrow(Result failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    fprintf(stderr, "[velmo]internal error\n");
    return failure;
  }
}

// ---------------------------------------------------------------------------
// An owned file descriptor or socket (core/unique_fd.h).
using ::corvel::UniqueFd;

// ---------------------------------------------------------------------------
// Commands

// The one quoting helper for every value that goes into a command line:
// single quotes, with each ' written as '\''. The result is exactly one shell
// word whose text is the value.
std::string ShellQuote(const std::string& value);

// system_cmd for a built command line.
int RunCommand(const std::string& cmd);
// The same, run once more after 2 seconds when it could not be run at all
// (system_cmd gave -1).
int RunCommandRetryOnce(const std::string& cmd);

// A command whose standard output is read through a pipe (the "r" mode of
// popen). The child is spawned without fork(); it inherits no descriptor of
// ours except the pipe. Move-only.
class CommandPipe {
 public:
  explicit CommandPipe(const std::string& cmd);
  ~CommandPipe();
  CommandPipe(CommandPipe&& other) noexcept;
  CommandPipe& operator=(CommandPipe&&) = delete;
  CommandPipe(const CommandPipe&) = delete;
  CommandPipe& operator=(const CommandPipe&) = delete;

  bool started() const { return stream_ != nullptr; }
  // fgets semantics: at most size-1 bytes, line end kept.
  bool ReadLine(char* buf, int size);
  // Everything the command prints, up to maxBytes (the rest is read and
  // dropped, so the command never blocks on a full pipe). False when the
  // output was longer.
  bool ReadAll(std::string* text, size_t maxBytes);
  // Closes the pipe and reaps the child; its wait status or -1.
  int Close();

 private:
  FILE* stream_ = nullptr;
  pid_t pid_ = -1;
};

// The exported `mutex` as the library itself reaches it: never an unrelated
// application symbol of the same name.
pthread_mutex_t* PlatformMutex() noexcept;

// ---------------------------------------------------------------------------
// The layer's lock: the exported `mutex`, held for the whole run of a
// function. Released exactly once, on every path (also early, by Unlock).
class PlatformLock {
 public:
  PlatformLock();
  ~PlatformLock() { Unlock(); }
  void Unlock();
  PlatformLock(const PlatformLock&) = delete;
  PlatformLock& operator=(const PlatformLock&) = delete;

 private:
  bool held_ = false;
};

// Runs body with the layer's lock held and returns what it returns.
template <class F>
auto WithPlatformLock(F&& body) -> decltype(body()) {
  PlatformLock lock;
  return body();
}

// ---------------------------------------------------------------------------
// The long operations on one daemon or on the driver's scan (a start with
// its wait for the daemon to answer, a stop, a scan and its pause) run one at
// a time per resource under that resource's own lock, never under `mutex`:
// `mutex` guards only the configuration files and the short driver calls, so
// a query never waits for a daemon start or a scan. The bridge's changes
// (brctl runs) are serialised the same way. Order: a resource lock first,
// `mutex` inside it for a short read or write; never the other way.
enum class Resource { kHostapd, kSupplicant, kDriverScan, kBridge, kCount };

class ResourceLock {
 public:
  explicit ResourceLock(Resource r);
  ~ResourceLock();
  ResourceLock(const ResourceLock&) = delete;
  ResourceLock& operator=(const ResourceLock&) = delete;

 private:
  Resource resource_;
};

// ---------------------------------------------------------------------------
// Directories (set once by Velmo_Wifi_Init) and files inside them

// Copies at most 64 bytes of each (stops at a terminator).
void SetDirectories(const char* moduleDir, const char* configDir);
std::string ModulePath(const char* name);  // moduleDir "/" name
std::string ConfigPath(const char* name);  // configDir "/" name
bool FileExists(const std::string& path);
// A file's whole text, opened with the given flags (O_CLOEXEC added). False
// (errno set) when it cannot be opened or read or holds more than maxBytes.
bool ReadWholeFile(const std::string& path, int openFlags, size_t maxBytes, std::string* text);
// A configuration file's whole text, read-only, up to a bound no daemon file
// comes near.
constexpr size_t kMaxConfigFileBytes = 1 << 20;
inline bool ReadTextFile(const std::string& path, std::string* text) {
  return ReadWholeFile(path, O_RDONLY, kMaxConfigFileBytes, text);
}

// wpa_supplicant's control directory: the value of the first active
// "ctrl_interface=" line of wpa_supplicant.conf, the plain form or the
// "DIR=<dir> GROUP=<group>" form, at most 47 characters. False (with a line
// on standard output) when there is none or it is longer.
bool WpaControlDir(std::string* dir);

// ---------------------------------------------------------------------------
// Interface and bridge facts, read from the kernel instead of running
// `ifconfig | grep` and `brctl show | grep`.

// Names of the interfaces that are up, in the order the plain ifconfig
// listing shows them (natural name order, address labels included).
std::vector<std::string> UpInterfaceNames();
// The lines of the brctl show listing, built from sysfs.
std::vector<std::string> BridgeListing();

// "Make sure wlan0 is up": run "ifconfig wlan0 up" when it is not listed.
void EnsureWlan0Up();

// ---------------------------------------------------------------------------
// Driver records, byte by byte little-endian.

constexpr int kRecvInfoSize = 308;
constexpr int kScanRequestSize = 340;
constexpr int kMaxScanEntries = 14;

inline uint32_t GetLE32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLE16(unsigned char* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void EncodeScanRequest(const ScanRequest& req, unsigned char out[kScanRequestSize]);
void DecodeRecvInfo(const unsigned char in[kRecvInfoSize], _Wifi_Recv_Info* out);

}  // namespace platform
}  // namespace corvel
