// Emulated hostapd: serves the node's access point on p2p0 through the air
// daemon. Usage as a real hostapd: hostapd [-B] [-d...] [-P pidfile] <conf>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "air_client.h"
#include "daemon_util.h"
#include "hostapd_config.h"
#include "netif.h"

using namespace corvel_emu;

namespace {

// Prints the option summary to stderr; every caller returns exit status 1 right after it.
void usage() {
  std::fprintf(
      stderr,
      "usage: hostapd [-hdBKtv] [-P <PID file>] [-e <entropy file>] "
      "[-g <global ctrl_iface>] [-G <group>] [-i <comma-separated list of interface names>] "
      "<configuration file(s)>\n");
}

// One hostapd per interface and network namespace: an abstract socket name is
// scoped to the namespace and released by the kernel when the process dies.
UniqueFd claimInterface(const std::string& ifname) {
  // Every failure path returns an invalid UniqueFd, and the caller reads that as the interface
  // being held by another hostapd.
  UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return s;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "corvel-emu-hostapd-" + ifname;
  // addr is value-initialised, so sun_path[0] stays zero and the name is abstract; the copy starts
  // at offset 1 and adds no trailing zero.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length counts only the leading zero byte and the name. For ifname p2p0 that is 1 + 23
  // bytes after the offset of sun_path, so no trailing zero becomes part of the name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // bind fails while another process holds the same name in this namespace, and reset then makes
  // the returned descriptor invalid.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) s.reset();
  return s;
}

// An explicit channel is used as it is. With channel 0, mode 'a' falls back to 36 and other modes
// ask the air daemon for BEST_CHANNEL with the argument 11. The answer is accepted only in 1..14,
// and anything else gives 1; for example, a failed or empty reply gives atoi 0 and therefore
// channel 1.
int channelForStart(const HostapdConfig& c, const std::string& node) {
  if (c.channel != 0) return c.channel;
  if (c.hwMode == 'a') return 36;
  AirReply r = airRequest("BEST_CHANNEL " + node + " 11");
  int ch = 0;
  if (r.ok && !r.lines.empty()) ch = std::atoi(r.lines.front().c_str());
  return ch >= 1 && ch <= 14 ? ch : 1;
}

// Fields are space-separated: node, channel, WPA flag, hidden-SSID flag, hex SSID and hex key.
// With wpa 0 the key is empty, and a set passphrase takes precedence over pskHex.
std::string apStartRequest(const HostapdConfig& c, const std::string& node, int channel) {
  // The air compares passphrases; a raw PSK travels as its hex text.
  const std::string& key = c.wpa ? (c.passphrase.empty() ? c.pskHex : c.passphrase) : std::string();
  return "AP_START " + node + " " + std::to_string(channel) + " " + (c.wpa ? "1" : "0") + " " +
         (c.ignoreBroadcastSsid ? "1" : "0") + " " + hexEncode(c.ssid) + " " + hexEncode(key);
}

int run(int argc, char** argv) {
  bool background = false;
  int debugLevel = 0;
  std::string pidFile;
  std::string logFile;
  int opt;
  // Every option a hostapd accepts parses without error; the ones listed without an action are
  // accepted and ignored.
  while ((opt = ::getopt(argc, argv, "b:Bde:f:g:G:hi:KP:sStTvj:")) != -1) {
    switch (opt) {
      case 'B':
        background = true;
        break;
      case 'd':
        ++debugLevel;
        break;
      case 'P':
        pidFile = optarg;
        break;
      case 'f':
        logFile = optarg;
        break;
      case 'v':
        std::printf("hostapd v2.10 (corvel kit emulator)\n");
        return 1;
      case 'h':
        usage();
        return 1;
      case 'b':
      case 'e':
      case 'g':
      case 'G':
      case 'i':
      case 'j':
      case 'K':
      case 's':
      case 'S':
      case 't':
      case 'T':
        break;
      default:
        usage();
        return 1;
    }
  }
  // Only the first operand is read as the configuration file; any further operands are ignored.
  if (optind >= argc) {
    usage();
    return 1;
  }
  setDebugLevel(debugLevel);
  std::string confPath = argv[optind];

  std::string text;
  if (!readFile(confPath, &text)) {
    std::fprintf(stderr, "Could not open configuration file '%s' for reading.\n", confPath.c_str());
    std::fprintf(stderr, "Failed to set up interface with %s\n", confPath.c_str());
    return 1;
  }
  HostapdConfigResult parsed = parseHostapdConfig(text);
  if (!parsed.ok) {
    for (const std::string& e : parsed.errors) std::fprintf(stderr, "%s\n", e.c_str());
    std::fprintf(stderr, "%zu errors found in configuration file '%s'\n", parsed.errors.size(),
                 confPath.c_str());
    std::fprintf(stderr, "Failed to set up interface with %s\n", confPath.c_str());
    return 1;
  }
  const HostapdConfig& cfg = parsed.config;
  const std::string& ifname = cfg.interface;
  debugLine("Configuration file: " + confPath);

  std::string node = nodeName();
  if (node.empty()) {
    std::fprintf(stderr, "nl80211: no emulated node (CORVEL_EMU_NODE is not set)\n");
    return 1;
  }
  // The interface is checked before it is claimed, so a missing interface reports No such device
  // rather than busy.
  if (interfaceState(ifname) == IfState::Missing) {
    std::fprintf(stderr, "Could not read interface %s flags: No such device\n", ifname.c_str());
    std::fprintf(stderr, "nl80211 driver initialization failed.\n");
    std::fprintf(stderr, "%s: interface state UNINITIALIZED->DISABLED\n", ifname.c_str());
    return 1;
  }
  // A hostapd that was just killed may still be releasing the interface:
  // give it up to a second before calling the interface busy.
  UniqueFd claim = claimInterface(ifname);
  // Up to 20 retries 50 ms apart, which gives roughly the one second named above.
  for (int i = 0; i < 20 && !claim.valid(); ++i) {
    ::poll(nullptr, 0, 50);
    claim = claimInterface(ifname);
  }
  std::string monName = "mon." + ifname;
  // The mon.<ifname> tap lives as long as this object, so it disappears when the daemon exits or
  // is killed.
  TapInterface mon(monName);
  // The message blames a busy device when the claim failed, and otherwise reports the tap's own
  // error.
  if (!claim.valid() || !mon.valid()) {
    std::fprintf(stderr, "nl80211: Failed to create interface %s: %s\n", monName.c_str(),
                 claim.valid() ? mon.error().c_str() : "Device or resource busy");
    std::fprintf(stderr, "nl80211 driver initialization failed.\n");
    std::fprintf(stderr, "%s: interface state UNINITIALIZED->DISABLED\n", ifname.c_str());
    return 1;
  }
  // Only a Down interface is raised, and that happens before AP_START so the access point begins
  // on an up interface.
  if (interfaceState(ifname) == IfState::Down && !setInterfaceUp(ifname, true)) {
    std::fprintf(stderr, "Could not set interface %s flags (UP): %s\n", ifname.c_str(),
                 std::strerror(errno));
    return 1;
  }

  // The channel is chosen once and reused for every later AP_START in the loop, so a restart after
  // the interface goes down and up again stays on the same channel.
  int channel = channelForStart(cfg, node);
  AirReply started = airRequest(apStartRequest(cfg, node, channel));
  if (!started.ok && started.error == "busy") {
    // This process holds the interface, so the air still carries the
    // access point of a hostapd that was killed outright: replace it.
    airRequest("AP_STOP " + node);
    started = airRequest(apStartRequest(cfg, node, channel));
  }
  if (!started.ok) {
    std::fprintf(stderr, "%s: could not start the access point: %s\n", ifname.c_str(),
                 started.error.c_str());
    std::fprintf(stderr, "%s: interface state COUNTRY_UPDATE->DISABLED\n", ifname.c_str());
    return 1;
  }
  std::printf("%s: interface state UNINITIALIZED->ENABLED\n", ifname.c_str());
  std::printf("%s: AP-ENABLED\n", ifname.c_str());
  std::fflush(stdout);

  // The signals are blocked before daemonize and before the signalfd exists, so a signal arriving
  // in between stays pending instead of killing the process with the default action.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // A failed daemonize withdraws the access point that is already on the air.
  if (background && !daemonize()) {
    std::fprintf(stderr, "daemon: %s\n", std::strerror(errno));
    airRequest("AP_STOP " + node);
    return 1;
  }
  if (!logFile.empty() && std::freopen(logFile.c_str(), "a", stdout) == nullptr) {
    // Without the log file the daemon still runs, silently.
  }
  // This call comes after daemonize, so it runs in the process that keeps serving.
  writePidFile(pidFile);

  UniqueFd sigFd(::signalfd(-1, &sigs, SFD_CLOEXEC));
  bool enabled = true;
  int exitCode = 0;
  for (;;) {
    pollfd p{sigFd.get(), POLLIN, 0};
    // The 300 ms timeout also sets how often the interface state is checked below.
    int n = ::poll(&p, 1, 300);
    if (n > 0) {
      signalfd_siginfo si{};
      // A short read, or any signal other than SIGHUP, ends the loop.
      if (::read(sigFd.get(), &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si)) &&
          si.ssi_signo == SIGHUP) {
        continue;  // Reloading the configuration is not supported; keep serving.
      }
      debugLine("Signal received - terminating");
      break;
    }
    IfState st = interfaceState(ifname);
    // Removal of the interface ends the daemon with status 1.
    if (st == IfState::Missing) {
      debugLine(ifname + ": interface removed - terminating");
      exitCode = 1;
      break;
    }
    // The access point beacons only while its interface is up.
    if (enabled && st == IfState::Down) {
      airRequest("AP_STOP " + node);
      enabled = false;
      debugLine(ifname + ": interface state ENABLED->DISABLED");
    } else if (!enabled && st == IfState::Up) {
      // On failure enabled stays false, and the next pass retries while the interface is still up.
      AirReply r = airRequest(apStartRequest(cfg, node, channel));
      enabled = r.ok;
      if (enabled) debugLine(ifname + ": interface state DISABLED->ENABLED");
    }
  }
  // AP_STOP is sent only when the access point is on the air. Closing mon deletes the tap.
  if (enabled) airRequest("AP_STOP " + node);
  mon.close();
  if (!pidFile.empty()) ::unlink(pidFile.c_str());
  debugLine(ifname + ": AP-DISABLED");
  return exitCode;
}

}  // namespace

// Exceptions from run are reported on stderr and turn into exit status 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hostapd: %s\n", e.what());
  }
  return 1;
}
