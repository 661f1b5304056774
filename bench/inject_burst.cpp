// inject_burst: injects COUNT numbered 62-byte frames for a node on a
// channel as fast as the air takes them, one INJECT request each on the
// air's socket (no control-tool process per frame), and prints the offered
// rate. Frames: broadcast destination, source 02:00:00:00:00:01, EtherType
// 0x88b5, a 32-bit counter (from FIRST), zero padding.
//
//   inject_burst STATE_DIR NODE CHANNEL COUNT [FIRST]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "air_client.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: inject_burst STATE_DIR NODE CHANNEL COUNT [FIRST]\n");
    return 2;
  }
  const std::string sock = std::string(argv[1]) + "/air.sock";
  const std::string node = argv[2], channel = argv[3];
  const long count = std::atol(argv[4]);
  const long first = argc > 5 ? std::atol(argv[5]) : 0;
  const auto start = std::chrono::steady_clock::now();
  long failed = 0;
  for (long i = first; i < first + count; ++i) {
    char counter[9];
    std::snprintf(counter, sizeof counter, "%08lx", static_cast<unsigned long>(i) & 0xffffffffUL);
    const std::string frame =
        "ffffffffffff02000000000188b5" + std::string(counter) + std::string(88, '0');
    if (!corvel_emu::airRequestAt(sock, "INJECT " + node + " " + channel + " " + frame, 5000).ok)
      ++failed;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("injected %ld frames (%ld refused) in %.3f s: %.0f frames/s\n", count - failed,
              failed, s, (count - failed) / s);
  return failed == 0 ? 0 : 1;
}
