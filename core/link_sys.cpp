/*
 * Builds the process's LinkSys object and publishes it through an atomic pointer, and holds its
 * smaller shared services. These are the bounded map of announced devices and its atomic write to
 * a file, the owner word for the station, the advertised access-point payload, the pass-period
 * test and the bridge helpers. The constructor starts station mode, opens the log sink and then
 * reports an already linked station to the application. The pointer is stored with release and
 * loaded with acquire, so a thread that sees it also sees the fully built object.
 */
#include "core/link_sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/logger.h"
#include "core/reentry.h"
#include "core/unique_fd.h"

namespace {

std::atomic<LinkSys*> g_instance{nullptr};
// True when g_instance was built by CorvelInit (then owned by the process).
std::atomic<bool> g_instanceOwned{false};

constexpr char kBanner[] = "[libcorvel][v]libcorvel version 2.1 date 202010291120\n";

using Fd = corvel::UniqueFd;

// Loops until every byte is written, resuming after partial writes and after EINTR; any other
// write error returns false.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// config is declared before staControl, so the table is loaded before staControl receives its
// address.
LinkSys::LinkSys(IoFn save, IoFn load, IfFn setIp, IfFn apIp, PairedFn paired, EventFn event)
    : config(std::move(save), std::move(load)),
      apControl(),
      staControl(&config),
      setIpCb(corvel::AsCallback(std::move(setIp))),
      apIpCb(corvel::AsCallback(std::move(apIp))),
      pairedCb(corvel::AsCallback(std::move(paired))),
      eventCb(corvel::AsCallback(std::move(event))) {
  Global& g = Global::GetInstance();
  if (!g.rootMode) Velmo_StaMode_Start();

  libkem::Logger& log = libkem::Logger::GetInstance();
  if (!g.logFilePath.empty())
    log.OpenLogFile(g.logFilePath.c_str(), g.logLevel);
  else
    log.UseStream(stderr, g.logLevel);
  KLOG(libkem::Error, "%s", kBanner);

  // A zero result counts as linked: setIp then receives br0 and staLinked is set.
  if (Velmo_Check_StaLinkStatus() == 0) {
    KLOG(libkem::Warning, "SetIP br0");
    if (setIpCb) setIpCb("br0");
    staLinked = 1;
  }
}

LinkSys* LinkSys::Instance() { return g_instance.load(std::memory_order_acquire); }

void LinkSys::Install(LinkSys* sys) {
  // Marks the instance as owned, so ResetInstanceForTest deletes it.
  g_instanceOwned.store(true);
  g_instance.store(sys, std::memory_order_release);
}

void LinkSys::SetInstanceForTest(LinkSys* sys) {
  // Any owned instance is deleted first. The test's object is stored without the owned flag, so a
  // later reset does not delete it.
  ResetInstanceForTest();
  g_instance.store(sys, std::memory_order_release);
}

void LinkSys::ResetInstanceForTest() {
  LinkSys* old = g_instance.exchange(nullptr);
  if (g_instanceOwned.exchange(false)) delete old;
}

void LinkSys::NoteDevice(const std::string& mac, const std::string& parent) {
  std::lock_guard<std::mutex> guard(deviceMapLock_);
  // The counter rises on every call, so heard orders the nodes by their last announcement.
  const uint64_t now = ++deviceMapClock_;
  auto it = deviceMap_.find(mac);
  if (it != deviceMap_.end()) {
    it->second.parent = parent;
    it->second.heard = now;
    return;
  }
  // Evicting before inserting keeps the map at kMaxDeviceMap entries or fewer: with 64 nodes, a
  // new MAC drops the node with the smallest heard value and the size stays 64.
  if (deviceMap_.size() >= kMaxDeviceMap) {
    // A linear scan is cheap at this size and keeps the map a plain map.
    auto oldest = deviceMap_.begin();
    for (auto i = deviceMap_.begin(); i != deviceMap_.end(); ++i)
      if (i->second.heard < oldest->second.heard) oldest = i;
    deviceMap_.erase(oldest);
  }
  deviceMap_.emplace(mac, HeardNode{parent, now});
}

std::map<std::string, std::string> LinkSys::DeviceMapSnapshot() const {
  std::lock_guard<std::mutex> guard(deviceMapLock_);
  std::map<std::string, std::string> copy;
  // Both maps use the same ordering, so each element is placed at the end of the copy.
  for (const auto& kv : deviceMap_) copy.emplace_hint(copy.end(), kv.first, kv.second.parent);
  return copy;
}

bool LinkSys::WriteNetStruct() const {
  std::string text;
  for (const auto& kv : DeviceMapSnapshot()) text += kv.first + " --> " + kv.second + "\n";

  // The temporary file is new (mkstemp: O_CREAT|O_EXCL, mode 0600) and lives
  // in the target's directory; rename() then replaces whatever the target
  // name is, a planted symbolic link included, without following it.
  const std::string::size_type slash = netStructPath.rfind('/');
  // dir keeps its trailing slash, so the template names a file in the target's directory.
  const std::string dir = slash == std::string::npos ? "." : netStructPath.substr(0, slash + 1);
  std::string tmpl = dir + ".netstruct.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp replaces the XXXXXX in name, and that filled-in name is later used for rename and
  // unlink.
  Fd fd(mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  // The chain stops at the first failure. Release hands the descriptor to close, so it is closed
  // only once and a close error is seen before the rename.
  const bool ok = WriteAll(fd.get(), text) && fchmod(fd.get(), 0644) == 0 && fsync(fd.get()) == 0 &&
                  close(fd.Release()) == 0 && rename(name.data(), netStructPath.c_str()) == 0;
  if (!ok) {
    // The temporary file is removed on any failure, and the target keeps its previous contents.
    unlink(name.data());
    return false;
  }
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory is synced so the rename itself reaches storage; a failure here does not change
  // the result.
  if (dirFd.get() >= 0) fsync(dirFd.get());
  return true;
}

bool LinkSys::ClaimStation(StationUser who) {
  StationUser none = StationUser::None;
  // Succeeds only from None; any second claimant, even the same user, gets false.
  return stationUser_.compare_exchange_strong(none, who);
}

void LinkSys::ReleaseStation(StationUser who) {
  StationUser held = who;
  // The owner is cleared only when it is who, so a caller cannot release a claim it does not hold.
  stationUser_.compare_exchange_strong(held, StationUser::None);
}

void LinkSys::Advertise(int lvl, double rel) {
  Global& g = Global::GetInstance();
  std::lock_guard<std::mutex> guard(g.lock);
  // The status is read with Global.lock held, which keeps the order of Global.lock before the
  // platform mutex.
  const int st = Velmo_Get_ApStatus();
  apControl.level = lvl;
  apControl.status = st;
  apControl.relation = rel;
  apControl.SetPriData(lvl, st, rel);
}

ApConfig CopyApConfig() {
  Global& g = Global::GetInstance();
  std::lock_guard<std::mutex> guard(g.lock);
  return g.apConfig;
}

void StoreApConfig(const ApConfig& c) {
  Global& g = Global::GetInstance();
  std::lock_guard<std::mutex> guard(g.lock);
  g.apConfig = c;
}

ApConfig CopyRepeaterApConfig() {
  Global& g = Global::GetInstance();
  std::lock_guard<std::mutex> guard(g.lock);
  return g.repeaterApConfig;
}

void StoreRepeaterApConfig(const ApConfig& c) {
  Global& g = Global::GetInstance();
  std::lock_guard<std::mutex> guard(g.lock);
  g.repeaterApConfig = c;
}

bool EveryNth(int32_t n, int32_t period) {
  if (period == 0) return false;
  // The absolute value is taken in 64 bits, so INT32_MIN does not overflow. Example: n 10 with
  // period -5 gives p 5 and true; n 7 gives false.
  const int64_t p = period < 0 ? -static_cast<int64_t>(period) : period;
  return static_cast<int64_t>(n) % p == 0;
}

namespace {
// The platform takes a writable name; ours are constants.
struct IfName {
  // Copies at most 15 characters plus the terminator; a null name becomes an empty one.
  explicit IfName(const char* s) { std::snprintf(text, sizeof text, "%s", s ? s : ""); }
  char text[16];
};
}  // namespace

bool InBridge(const char* ifname) { return Velmo_Check_BridgeInterface(ifname) == 0; }

int BridgeAdd(const char* ifname) {
  IfName n(ifname);
  return Velmo_Bridge_Add(n.text);
}

int BridgeDel(const char* ifname) {
  IfName n(ifname);
  return Velmo_Bridge_Del(n.text);
}
