// Small helpers shared by the emulator's programs: descriptors, process
// spawning, names, stable MAC addresses and the kit's file layout.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvel_emu {

// Move-only owner of a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Root of every kit's state: /var/lib/corvel-emu (not under /tmp or /run:
// nodes get private ones).
constexpr const char* kStateRoot = "/var/lib/corvel-emu";
std::string kitStateDir(const std::string& kit);
// Name of the air's network namespace for a kit.
std::string airNetnsName(const std::string& kit);

// Kit, node and segment names: 1..24 of [A-Za-z0-9_-], not starting with '-'.
bool validName(const std::string& name);

// Stable, locally administered MACs derived from the node name.
enum class NodeIf { Wlan0, P2p0, Eth0 };
std::array<uint8_t, 6> nodeMacBytes(const std::string& node, NodeIf which);
std::string nodeMac(const std::string& node, NodeIf which);
std::string macToText(const uint8_t* mac);                // aa:bb:cc:dd:ee:ff
bool macFromText(const std::string& text, uint8_t* mac);  // false if malformed

// Runs argv (no shell) and waits. Returns the exit status (0..255), 128+sig
// when killed, -1 when it could not be started. stdout (and stderr when
// mergeStderr) is captured into *output when given, else discarded.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               bool mergeStderr = true);

// Writes a whole file through a temp file in the same directory and rename.
bool writeFileAtomic(const std::string& path, const std::string& content, unsigned mode = 0644);
bool readFile(const std::string& path, std::string* out);

// mkdir -p
bool makeDirs(const std::string& path, unsigned mode = 0755);

// Waits until every process of `pids` has ended (exited or a zombie), at
// most timeoutMs. True when all ended; a pid that is gone already counts as
// ended. Uses process descriptors, so the caller need not be the parent.
bool waitForExit(const std::vector<pid_t>& pids, int timeoutMs);

// Monotonic milliseconds.
int64_t monoMs();

// Channel <-> frequency in MHz (2.4 GHz 1..14, 5 GHz 32..177). 0 when unknown.
int channelToMhz(int channel);
int mhzToChannel(int mhz);

// Level and quality bytes of a beacon payload (Base64 of the pairing record).
bool payloadLevel(const std::string& text, int* level, int* quality);

}  // namespace corvel_emu
