// Driver modules, interfaces, the bridge "br0" and addresses.
//
// The probes that the supervision loops ask every second read the kernel
// directly and start no process:
// - "is it up" (Velmo_Check_NetInterface, Velmo_Check_Ap): the plain ifconfig
//   listing shows the interfaces that are up, one name line each, and grep
//   matches substrings. The same list comes from /proc/net/dev plus the
//   address labels of SIOCGIFCONF, filtered by IFF_UP (SIOCGIFFLAGS), in
//   ifconfig's natural name order; a name matches when it contains the text.
//   So "mon.p2p0" still counts for "p2p0".
// - "is it in the bridge" (Velmo_Check_BridgeInterface/Staus): the lines of
//   `brctl show` are rebuilt from the same sysfs files brctl reads (bridges,
//   their id and STP state, their brif/ members), and a line containing the
//   text matches, as with grep.
#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/internal.h"

namespace corvel {
namespace platform {

namespace {

// Loaded by Velmo_Wifi_Init and removed last by Velmo_Wifi_uInit.
constexpr const char* kDriverModule = "qx7180c_wifi_usb.ko";
// Velmo_Bridge_Init inserts these modules in this order, and Velmo_Wifi_uInit removes them in the
// same order.
constexpr const char* kBridgeModules[] = {"llc.ko", "stp.ko", "bridge.ko"};

using File = std::unique_ptr<FILE, int (*)(FILE*)>;
using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// Zero-fills and copies at most 15 characters, so the name is always NUL-terminated.
void CopyIfName(char* dst, const char* name) {
  memset(dst, 0, IFNAMSIZ);
  strncpy(dst, name, IFNAMSIZ - 1);
}

// ifconfig's order: names compared character by character, runs of digits
// by their value (eth2 before eth10).
bool NaturalLess(const std::string& a, const std::string& b) {
  // Example: "eth2" against "eth10" matches "eth", then compares 2 < 10 and returns true. Digit
  // runs of equal value, such as "01" and "1", compare equal.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ie = i, je = j;
      while (ie < a.size() && isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && isdigit(static_cast<unsigned char>(b[je]))) ++je;
      unsigned long long x = strtoull(a.substr(i, ie - i).c_str(), nullptr, 10);
      unsigned long long y = strtoull(b.substr(j, je - j).c_str(), nullptr, 10);
      if (x != y) return x < y;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // When one name is a prefix of the other, the shorter sorts first, so "wlan" comes before
  // "wlan0".
  return a.size() - i < b.size() - j;
}

std::vector<std::string> ProcNetDevNames() {
  std::vector<std::string> names;
  File file(fopen("/proc/net/dev", "re"), fclose);
  if (!file) return names;
  char line[512];
  // Each interface row reads "  name: counters"; the name is the text between the leading spaces
  // and the colon. A missing file gives an empty list.
  for (int row = 0; fgets(line, sizeof line, file.get()) != nullptr; ++row) {
    const char* colon = strchr(line, ':');
    if (row < 2 || colon == nullptr) continue;  // two header lines
    const char* name = line;
    while (*name == ' ') ++name;
    names.emplace_back(name, size_t(colon - name));
  }
  return names;
}

// Names carrying an IPv4 address, address labels ("eth0:1") included.
std::vector<std::string> AddressLabels(int fd) {
  // SIOCGIFCONF fills only as many records as fit. An answer that fills the whole array may be cut
  // short, so the array is doubled and the call retried until the answer is shorter. A failed call
  // gives an empty list.
  std::vector<struct ifreq> reqs(32);
  struct ifconf conf;
  for (;;) {
    conf.ifc_len = int(reqs.size() * sizeof(struct ifreq));
    conf.ifc_req = reqs.data();
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) return {};
    if (size_t(conf.ifc_len) < reqs.size() * sizeof(struct ifreq)) break;
    reqs.resize(reqs.size() * 2);
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < size_t(conf.ifc_len) / sizeof(struct ifreq); ++i)
    names.emplace_back(reqs[i].ifr_name, strnlen(reqs[i].ifr_name, IFNAMSIZ));
  return names;
}

// Skips "." and "..", sorts by byte value, and gives an empty list for a missing directory.
std::vector<std::string> SortedEntries(const std::string& path) {
  std::vector<std::string> names;
  Dir dir(opendir(path.c_str()), closedir);
  if (!dir) return names;
  while (const struct dirent* entry = readdir(dir.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the first line, at most 127 characters, without its newline, or "" when the file cannot
// be read.
std::string FirstLineOf(const std::string& path) {
  File file(fopen(path.c_str(), "re"), fclose);
  char line[128] = {0};
  if (!file || fgets(line, sizeof line, file.get()) == nullptr) return "";
  line[strcspn(line, "\n")] = '\0';
  return line;
}

bool IsDirectory(const std::string& path) {
  return Dir(opendir(path.c_str()), closedir) != nullptr;
}

// Substring match, as with grep: "p2p0" matches "mon.p2p0".
bool ListingContains(const std::vector<std::string>& lines, const char* text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

// Address labels missing from /proc/net/dev are added once each. All names are then sorted
// naturally and kept only when SIOCGIFFLAGS succeeds and shows IFF_UP. If the socket cannot be
// opened the list is empty, so every check reports the interface as down.
std::vector<std::string> UpInterfaceNames() {
  std::vector<std::string> names = ProcNetDevNames();
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  for (std::string& label : AddressLabels(fd.get()))
    if (std::find(names.begin(), names.end(), label) == names.end())
      names.push_back(std::move(label));
  std::sort(names.begin(), names.end(), NaturalLess);

  std::vector<std::string> up;
  for (std::string& name : names) {
    struct ifreq ifr;
    CopyIfName(ifr.ifr_name, name.c_str());
    if (ioctl(fd.get(), SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP))
      up.push_back(std::move(name));
  }
  return up;
}

std::vector<std::string> BridgeListing() {
  std::vector<std::string> lines{"bridge name\tbridge id\t\tSTP enabled\tinterfaces"};
  for (const std::string& name : SortedEntries("/sys/class/net")) {
    const std::string base = "/sys/class/net/" + name;
    // A bridge is recognised by its "bridge" subdirectory. A stp_state of "0" prints "no"; any
    // other value, including an unreadable file, prints "yes".
    if (!FileExists(base + "/bridge")) continue;
    const std::string stp = FirstLineOf(base + "/bridge/stp_state") == "0" ? "no" : "yes";
    const std::vector<std::string> members = SortedEntries(base + "/brif");
    lines.push_back(name + "\t\t" + FirstLineOf(base + "/bridge/bridge_id") + "\t" + stp + "\t\t" +
                    (members.empty() ? "" : members[0]));
    // The first member shares the bridge's line; each further member gets a line of its own.
    for (size_t i = 1; i < members.size(); ++i) lines.push_back("\t\t\t\t\t\t\t" + members[i]);
  }
  return lines;
}

void EnsureWlan0Up() {
  // Runs ifconfig only when wlan0 is not listed as up; its outcome is not checked.
  if (Velmo_Check_NetInterface("wlan0") == -1) RunCommand("ifconfig wlan0 up");
}

}  // namespace platform
}  // namespace corvel

using namespace corvel::platform;

int Velmo_Wifi_Init(const char* koPath, const char* confPath) {
  return NoThrow(-1, [&] {
    if (koPath == nullptr || confPath == nullptr) {
      printf("ko file path is NULL\n");
      return -1;
    }
    // Only the first 64 characters are used for the directory checks, while SetDirectories
    // receives the full strings.
    const std::string koDir(koPath, strnlen(koPath, 64));
    const std::string confDir(confPath, strnlen(confPath, 64));
    if (!IsDirectory(koDir)) {
      printf("ko file path %s not find\n", koDir.c_str());
      return -1;
    }
    if (!IsDirectory(confDir)) {
      printf("conf file path %s not find\n", confDir.c_str());
      return -1;
    }
    SetDirectories(koPath, confPath);
    const std::string wpaConf = ConfigPath("wpa_supplicant.conf");
    // A missing wpa_supplicant.conf or driver module only prints a warning, and insmod is
    // attempted anyway; only a missing hostapd.conf fails.
    if (!FileExists(wpaConf)) printf("file not exisit %s\n", wpaConf.c_str());
    const std::string hostapdConf = ConfigPath("hostapd.conf");
    if (!FileExists(hostapdConf)) {
      printf("file not exisit %s\n", hostapdConf.c_str());
      return -1;
    }
    const std::string driver = ModulePath(kDriverModule);
    if (!FileExists(driver)) printf("file not exisit %s\n", driver.c_str());
    RunCommand("insmod " + ShellQuote(driver));
    RunCommand("ifconfig wlan0 up");
    RunCommand("ifconfig p2p0 up");
    // Success requires both wlan0 and p2p0 to appear as up, by substring.
    if (Velmo_Check_NetInterface("wlan0") != 0) {
      printf("ifconfig wlan0 up fail\n");
      return -1;
    }
    if (Velmo_Check_NetInterface("p2p0") != 0) {
      printf("ifconfig p2p0 up fail\n");
      return -1;
    }
    return 0;
  });
}

int Velmo_Wifi_uInit(void) {
  return NoThrow(-1, [] {
    PlatformLock lock;
    // Every rmmod result is ignored, and the function always returns 0.
    for (const char* module : kBridgeModules) RunCommand("rmmod " + ShellQuote(ModulePath(module)));
    RunCommand("rmmod " + ShellQuote(ModulePath(kDriverModule)));
    return 0;
  });
}

int Velmo_Bridge_Init(void) {
  return NoThrow(-1, [] {
    for (const char* module : kBridgeModules) {
      const std::string path = ModulePath(module);
      // Missing modules are skipped with a warning.
      if (FileExists(path))
        RunCommand("insmod " + ShellQuote(path));
      else
        printf("file not exisit %s\n", path.c_str());
    }
    RunCommand("brctl addbr br0");
    RunCommand("ifconfig br0 up");
    if (Velmo_Check_NetInterface("br0") != 0) {
      printf("bridge init fail\n");
      return -1;
    }
    char ip[32] = {0};
    // The address is read for the log only; br0 having no address does not fail init.
    Velmo_Get_IPaddr("br0", ip);
    printf("Velmo_Get_IPaddr ip len:%d\n", int(strlen(ip)));
    return 0;
  });
}

// Changes of the bridge run one at a time under the bridge's own lock: each
// starts brctl, which takes long enough on a busy system to stall every
// query waiting on `mutex`.
int Velmo_Bridge_Add(char* ifname) {
  if (ifname == nullptr) return -1;
  return NoThrow(-1, [&] {
    ResourceLock bridge(Resource::kBridge);
    // Clears the interface's IPv4 address before enslaving it.
    if (Velmo_Set_NetStaticIp("0.0.0.0", ifname) != 0) {
      printf("set ip addr fail if_name:%s\n", ifname);
      return -1;
    }
    RunCommand("brctl addif br0 " + ShellQuote(ifname));
    // Success means some line of the rebuilt listing contains the name.
    if (Velmo_Check_BridgeStaus(ifname) == 0) return 0;
    printf("add bridge fail %s\n", ifname);
    return -1;
  });
}

int Velmo_Bridge_Del(char* ifname) {
  if (ifname == nullptr) return -1;
  return NoThrow(-1, [&] {
    ResourceLock bridge(Resource::kBridge);
    RunCommand("brctl delif br0 " + ShellQuote(ifname));
    // Success means no line of the listing contains the name any more.
    if (Velmo_Check_BridgeStaus(ifname) != 0) return 0;
    printf("del bridge fail %s\n", ifname);
    return -1;
  });
}

int Velmo_Check_NetInterface(const char* ifname) {
  if (ifname == nullptr) return -1;
  // 0 when any up interface name contains ifname, otherwise -1.
  return NoThrow(-1, [&] { return ListingContains(UpInterfaceNames(), ifname) ? 0 : -1; });
}

int Velmo_Check_BridgeInterface(const char* ifname) {
  if (ifname == nullptr) return -1;
  return NoThrow(-1, [&] { return ListingContains(BridgeListing(), ifname) ? 0 : -1; });
}

int Velmo_Check_BridgeStaus(const char* ifname) { return Velmo_Check_BridgeInterface(ifname); }

// Returns -2 on error, 0 when the link is detected and -1 when it is not. The ifconfig step below
// brings up eth0, whichever interface is asked about.
int Velmo_Detect_Ethtool(const char* ifname) {
  if (ifname == nullptr) return -2;
  return NoThrow(-2, [&] {
    if (Velmo_Check_NetInterface("eth0") != 0) RunCommand("ifconfig eth0 up");
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      printf("[ETHTOOL]:socket error\n");
      return -2;
    }
    struct ethtool_value link;
    memset(&link, 0, sizeof link);
    link.cmd = ETHTOOL_GLINK;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    CopyIfName(ifr.ifr_name, ifname);
    ifr.ifr_data = reinterpret_cast<char*>(&link);
    if (ioctl(fd.get(), SIOCETHTOOL, &ifr) < 0) {
      printf("[ETHTOOL]ETHTOOL_GLINK failed: %s\n", strerror(errno));
      return -2;
    }
    return link.data != 0 ? 0 : -1;
  });
}

// True when the address read of this interface failed now and did not the
// time before: a node without an address says so once, not at every pass.
static bool AddressNewlyMissing(const char* ifname, bool missing) {
  // Keyed by interface name. A new entry starts as false and entries are never removed. For the
  // sequence fail, fail, ok, fail it returns true, false, false, true.
  static std::mutex lock;
  static std::map<std::string, bool> last;
  std::lock_guard<std::mutex> guard(lock);
  bool& was = last[ifname];
  const bool changed = missing && !was;
  was = missing;
  return changed;
}

int Velmo_Get_IPaddr(const char* ifname, char* out) {
  if (ifname == nullptr || out == nullptr) return -1;
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  CopyIfName(ifr.ifr_name, ifname);
  if (!fd.valid() || ioctl(fd.get(), SIOCGIFADDR, &ifr) < 0) {
    // errno is saved because the bookkeeping call in between may change it before perror.
    const int err = errno;
    if (AddressNewlyMissing(ifname, true)) {
      errno = err;
      perror("ioctl error");
    }
    return -1;
  }
  AddressNewlyMissing(ifname, false);
  const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&ifr.ifr_addr);
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
  // out must hold the text and its NUL, up to INET_ADDRSTRLEN (16) bytes.
  memcpy(out, text, strlen(text) + 1);
  return 0;
}

int Velmo_Set_NetStaticIp(const char* ip, const char* ifname) {
  if (ip == nullptr || ifname == nullptr) return -1;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  CopyIfName(ifr.ifr_name, ifname);
  struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = inet_addr(ip);  // text that does not parse: all ones
  return ioctl(fd.get(), SIOCSIFADDR, &ifr) < 0 ? -1 : 0;
}

int VElmo_Set_NetDynamicIP(const char* ifname) {
  if (ifname == nullptr) return -1;
  return NoThrow(-1, [&] {
    // Any running udhcpc is killed before a new one starts in the background for this interface;
    // both results are ignored.
    RunCommand("busybox killall udhcpc");
    RunCommand("udhcpc -i " + ShellQuote(ifname) + " &");
    return 0;
  });
}

int Velmo_Get_MacAddr(char* out, const char* ifname, int size) {
  if (out == nullptr || ifname == nullptr || size <= 0) return -1;
  return NoThrow(-1, [&] {
    PlatformLock lock;
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      perror("socket");
      return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    CopyIfName(ifr.ifr_name, ifname);
    if (ioctl(fd.get(), SIOCGIFHWADDR, &ifr) < 0) {
      perror("ioctl");
      return -1;
    }
    const unsigned char* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    // Returns snprintf's result: 17 for a full MAC, even when size truncates the output. %2X pads
    // with a space, so the byte 0x0A prints as " A".
    return snprintf(out, size_t(size), "%2X:%2X:%2X:%2X:%2X:%2X", m[0], m[1], m[2], m[3], m[4],
                    m[5]);
  });
}
