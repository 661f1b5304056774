// Emulated insmod/rmmod of a node (installed as both names in the emulator's
// bin directory). Loading the Wi-Fi driver module asks the air to create the
// chip's interfaces wlan0 and p2p0 in the node; the bridge modules are no-ops
// because the bridge is built into the kernel.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "air_client.h"

using namespace corvel_emu;

namespace {

// The one module that insmod acts on. It is compared with the output of moduleName, so the name
// uses underscores and not dashes.
constexpr const char* kDriver = "qx7180c_wifi_usb";

// Reduces a path to a kernel-style module name: it keeps the text after the last slash, drops a
// trailing ".ko" and maps each '-' to '_'. Example: "/lib/m/qx7180c-wifi-usb.ko" gives
// "qx7180c_wifi_usb". A bare ".ko" has size 3, so it is kept unchanged.
std::string moduleName(const std::string& arg) {
  std::string base =
      arg.substr(arg.find_last_of('/') == std::string::npos ? 0 : arg.find_last_of('/') + 1);
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".ko") == 0) base.resize(base.size() - 3);
  for (char& c : base)
    if (c == '-') c = '_';
  return base;
}

// insmod and rmmod both accept these modules with success and do nothing.
bool builtIn(const std::string& mod) { return mod == "llc" || mod == "stp" || mod == "bridge"; }

// The driver counts as loaded when either interface exists in the node's sysfs. This is what makes
// a second insmod fail with "File exists" and makes rmmod report "not currently loaded".
bool driverLoaded() {
  struct stat st {};
  return ::stat("/sys/class/net/wlan0", &st) == 0 || ::stat("/sys/class/net/p2p0", &st) == 0;
}

// An unset variable and an empty one both give null, so callers treat both as "no node".
const char* nodeName() {
  const char* n = std::getenv("CORVEL_EMU_NODE");
  return n && *n ? n : nullptr;
}

int insmod(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage:\n\tinsmod [options] filename [args]\n");
    return 1;
  }
  std::string file = argv[1];
  std::string mod = moduleName(file);
  struct stat st {};
  // The file must exist even for built-in modules, so a missing path fails before any name check.
  if (::stat(file.c_str(), &st) != 0) {
    std::fprintf(stderr, "insmod: ERROR: could not load module %s: No such file or directory\n",
                 file.c_str());
    return 1;
  }
  if (builtIn(mod)) return 0;
  if (mod != kDriver) {
    std::fprintf(stderr, "insmod: ERROR: could not insert module %s: Invalid module format\n",
                 file.c_str());
    return 1;
  }
  if (driverLoaded()) {
    std::fprintf(stderr, "insmod: ERROR: could not insert module %s: File exists\n", file.c_str());
    return 1;
  }
  const char* node = nodeName();
  if (!node) {
    std::fprintf(stderr, "insmod: ERROR: could not insert module %s: No such device\n",
                 file.c_str());
    return 1;
  }
  // The request names the node and this process's pid. Any failure is reported as "No such
  // device", with the air's error text appended.
  AirReply r = airRequest(std::string("IFUP ") + node + " " + std::to_string(::getpid()));
  if (!r.ok) {
    std::fprintf(stderr, "insmod: ERROR: could not insert module %s: No such device (%s)\n",
                 file.c_str(), r.error.c_str());
    return 1;
  }
  return 0;
}

int rmmod(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage:\n\trmmod [options] modulename ...\n");
    return 1;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    // Option-like arguments are skipped, not parsed. Each other name is handled on its own, and
    // one failure sets rc to 1 without stopping the names after it.
    if (argv[i][0] == '-') continue;
    std::string mod = moduleName(argv[i]);
    if (builtIn(mod)) continue;
    if (mod != kDriver || !driverLoaded()) {
      std::fprintf(stderr, "rmmod: ERROR: Module %s is not currently loaded\n", mod.c_str());
      rc = 1;
      continue;
    }
    const char* node = nodeName();
    // Without a node no request is sent, and the message falls back to "No such device".
    AirReply r = node ? airRequest(std::string("IFDOWN ") + node + " " + std::to_string(::getpid()))
                      : AirReply{};
    if (!r.ok) {
      std::fprintf(stderr, "rmmod: ERROR: could not remove module %s: %s\n", mod.c_str(),
                   node ? r.error.c_str() : "No such device");
      rc = 1;
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  self = self.substr(self.find_last_of('/') == std::string::npos ? 0 : self.find_last_of('/') + 1);
  // The tool is first chosen by the name it runs under. Otherwise the first argument may name it,
  // and the rest is passed shifted so that argv[1] is again the module.
  if (self == "rmmod") return rmmod(argc, argv);
  if (self == "insmod") return insmod(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "rmmod") == 0) return rmmod(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "insmod") == 0) return insmod(argc - 1, argv + 1);
  std::fprintf(stderr, "usage: insmod FILE | rmmod MODULE\n");
  return 1;
}
