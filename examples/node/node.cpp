/*
 * Runs one node process in the camera or recorder role on top of the library. run() prepares
 * directories, the network helper, a signal self-pipe and the control socket. It then starts the
 * library on a helper thread so a stop request is still seen, and afterwards runs three threads:
 * the library loop, a status poller and a control-command server. Signal handlers only bump
 * counters and write one byte to the pipe; the main thread polls the pipe, calls reload() on
 * SIGHUP and shutdown() on a stop signal. Library callbacks reach the single Node through gNode
 * via trampolines that swallow exceptions.
 */
#include "node/node.h"

#include <corvel.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "common/control_protocol.h"
#include "common/file_util.h"
#include "common/netif.h"
#include "node/version.h"

namespace corvel_app {

namespace {

// Set in run() before the library is initialised; the callbacks dereference it without a check, so
// it must be set before CorvelInit can call back.
Node* gNode = nullptr;  // the one node of the process, for the callbacks
// Self-pipe: the handler and the init thread write to [1], and waitForSignal polls [0]. Both ends
// are non-blocking and close-on-exec.
int gSignalPipe[2] = {-1, -1};
volatile sig_atomic_t gSignalCount = 0;  // stop requests (SIGTERM, SIGINT)
// run() remembers the last count it handled, so several SIGHUPs arriving between two polls produce
// one reload.
volatile sig_atomic_t gReloadCount = 0;  // SIGHUP

// Secrets that came from the environment at the start. The environment is
// cleared then, so a reload keeps what runs instead of reading them again.
bool gPassphraseFromEnv = false;
bool gPairKeyFromEnv = false;
// Handed to the reload parser in place of secrets whose variables were unset at start;
// applyAccessPointSettings skips the passphrase when gPassphraseFromEnv is set.
constexpr char kKeptPassphrase[] = "kept-from-start";
constexpr char kKeptPairKey[] = "00000000000000000000000000000000";

// Does only async-signal-safe work: one counter increment and one write. errno is saved and
// restored because write may change it under the interrupted code.
extern "C" void onSignal(int sig) {
  const int saved = errno;
  if (sig == SIGHUP)
    ++gReloadCount;
  else
    ++gSignalCount;
  const unsigned char c = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe[1], &c, 1);
  errno = saved;
}

std::string installSignals() {
  // The pipe must exist before the handlers are installed, since onSignal writes to
  // gSignalPipe[1].
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::string("pipe: ") + strerror(errno);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // library calls on other threads are not interrupted
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (::sigaction(sig, &sa, nullptr) != 0) return std::string("sigaction: ") + strerror(errno);
  // With SIGPIPE ignored, writing to a closed socket or pipe returns EPIPE instead of ending the
  // process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // An empty string means success; run() chains its setup steps on this.
  return "";
}

// Trampolines: the init record takes plain function pointers. No exception
// leaves them into the library.
template <typename F>
auto guarded(F&& f, decltype(f()) fallback) -> decltype(f()) {
  // The fallback has f's return type, and catch (...) stops every exception at the C boundary.
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}
int cbSave(char* buf, unsigned len) {
  // -1 is reported to the library when saving throws.
  return guarded([&] { return gNode->onSave(buf, len); }, -1);
}
int cbLoad(char* buf, unsigned len) {
  return guarded([&] { return gNode->onLoad(buf, len); }, 0);
}
void cbSetIp(const char* ifname) {
  // The void callbacks wrap a lambda returning 0 so that guarded has a return type to deduce; the
  // 0 is discarded.
  guarded(
      [&] {
        gNode->onSetIp(ifname);
        return 0;
      },
      0);
}
void cbApIp(const char* ifname) {
  guarded(
      [&] {
        gNode->onApIp(ifname);
        return 0;
      },
      0);
}
void cbPacket(void* frame, int len) {
  guarded(
      [&] {
        gNode->onPacket(frame, len);
        return 0;
      },
      0);
}
void cbPaired() {
  guarded(
      [&] {
        gNode->onPaired();
        return 0;
      },
      0);
}
void cbEvent(int code) {
  guarded(
      [&] {
        gNode->onEvent(code);
        return 0;
      },
      0);
}

// Codes outside the list still get published with their number, followed by "unknown event".
const char* eventName(int code) {
  switch (code) {
    case CORVEL_EVENT_INIT_DONE:
      return "library initialised";
    case CORVEL_EVENT_ETH_UP:
      return "wired link up";
    case CORVEL_EVENT_ADDRESSED:
      return "addressed as a root or on the wired port";
    case CORVEL_EVENT_AP_CHANGING:
      return "access point about to change";
    case CORVEL_EVENT_AP_UP:
      return "access point up";
    case CORVEL_EVENT_STA_CONNECTING:
      return "station connecting";
    case CORVEL_EVENT_STA_CONNECTED:
      return "station connected";
    default:
      return "unknown event";
  }
}

// The library names "br0", "eth0" or "p2p0"; anything else is refused.
std::string safeInterfaceName(const char* ifname) {
  // A null pointer gives "", which every caller treats as "ignore this callback".
  if (ifname == nullptr) return "";
  // strnlen stops at 16 bytes, so at most 16 bytes are read; a name of 16 or more characters then
  // fails the size check below.
  const std::string name(ifname, strnlen(ifname, 16));
  // Kernel names are at most 15 characters plus the terminator. Example: "br0" is returned as is,
  // while "eth0;x" gives "" because ';' is not allowed.
  if (name.empty() || name.size() > 15 ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
          std::string::npos)
    return "";
  return name;
}

}  // namespace

std::string resultText(int rc);  // commands.cpp

// Members are initialised in declaration order. net_ receives settings_ and out_, so both must be
// declared before net_. statusPeriod_ and pairPasses_ are separate copies so that reload() can
// change them while other threads read them.
Node::Node(Settings settings, std::vector<std::string> args)
    : settings_(std::move(settings)),
      args_(std::move(args)),
      out_(roleName(settings_.role)),
      table_(settings_.tablePath()),
      net_(settings_, out_),
      statusPeriod_(settings_.statusPeriod),
      pairPasses_(settings_.pairPasses) {}

// A negative count goes back to the library unchanged after the error is logged.
int Node::onSave(char* buf, unsigned len) {
  const int rc = table_.save(buf, len);
  if (rc < 0) out_.error("cannot save the paired-device table: " + table_.lastError());
  return rc;
}

// There are three outcomes. If exactly len bytes were loaded, the table loaded. If lastError is
// "missing", this is a first start. Anything else is logged as an error. In every case rc goes
// back to the library as returned.
int Node::onLoad(char* buf, unsigned len) {
  const int rc = table_.load(buf, len);
  const std::string err = table_.lastError();
  if (rc == static_cast<int>(len))
    out_.line("paired-device table loaded from " + table_.path());
  else if (err == "missing")
    out_.line("no paired-device table yet (" + table_.path() + ")");
  else
    out_.error(err + "; starting with an empty table");
  return rc;
}

// statusDirty_ makes statusMain print a status line on its next pass, at most about a second
// later.
void Node::onSetIp(const char* ifname) {
  const std::string name = safeInterfaceName(ifname);
  if (name.empty()) return;
  out_.line("traffic now runs over " + name);
  net_.uplinkReady(name);
  statusDirty_ = true;
}

void Node::onApIp(const char* ifname) {
  const std::string name = safeInterfaceName(ifname);
  if (name.empty()) return;
  out_.line("access point up on " + name);
  net_.accessPointUp(name);
}

// The timestamp is taken when the library hands over the frame, so capture records arrival order.
void Node::onPacket(void* frame, int len) {
  if (frame == nullptr || len <= 0) return;
  ++framesSeen_;
  struct timeval now {};
  gettimeofday(&now, nullptr);
  capture_.write(static_cast<const uint8_t*>(frame), static_cast<size_t>(len), now);
}

void Node::onPaired() {
  out_.line("a device was added to the paired-device table");
  // Published to followers of "events"; statusDirty_ below also forces a status line.
  events_.publish("paired a device was added to the paired-device table");
  statusDirty_ = true;
}

void Node::onEvent(int code) {
  out_.line(std::string("event ") + std::to_string(code) + ": " + eventName(code));
  events_.publish(std::string("event ") + std::to_string(code) + " " + eventName(code));
  statusDirty_ = true;
}

// Returns true for any byte, including the init thread's wake byte. Callers learn which signal
// arrived from the counters, not the bytes. The read loop empties the pipe until the non-blocking
// read fails, so a burst of signals is consumed in one call.
bool Node::waitForSignal(int timeoutMs) {
  struct pollfd pfd = {gSignalPipe[0], POLLIN, 0};
  if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
  unsigned char drain[16];
  while (::read(gSignalPipe[0], drain, sizeof drain) > 0) {
  }
  return true;
}

// Retries only on CORVEL_E_WIFI_INIT. Success or any other error ends the loop at once. If
// initAttempts is 0 or less, CORVEL_E_INTERNAL is returned without calling CorvelInit. Example:
// with 3 attempts and two driver failures, the third attempt runs after about 6 s of waiting.
int Node::initialise() {
  const InitCallbacks callbacks{cbSave, cbLoad, cbSetIp, cbPacket, cbApIp, cbPaired, cbEvent};
  CorvelInitParam param = makeInitParam(settings_, callbacks);
  int rc = CORVEL_E_INTERNAL;
  for (int attempt = 1; attempt <= settings_.initAttempts && !stopping_; ++attempt) {
    rc = CorvelInit(&param);
    if (rc == 0 || rc != CORVEL_E_WIFI_INIT || attempt == settings_.initAttempts) break;
    out_.line("the driver did not come up (" + resultText(rc) + "); trying again in 3 s");
    // The 3 s wait is split into 100 ms steps so that stopping_ is noticed quickly.
    for (int i = 0; i < 30 && !stopping_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The library keeps its own copy; ours goes.
  explicit_bzero(&param, sizeof param);
  // The secrets are wiped whatever rc is. reload() never compares the passphrase, because it is
  // listed in kLive.
  wipe(settings_.passphrase);
  explicit_bzero(settings_.pairKey.data(), settings_.pairKey.size());
  return rc;
}

// Runs the library loop again each time it returns, except when stopping. While monitorMode_ is
// set, the thread waits. A resume request clears monitor mode and runs WifiSmartLnkStop instead of
// the normal loop. On exit it sets loopFinished_ and notifies, which lets shutdown() know the
// thread is out.
void Node::loopMain() {
  for (;;) {
    bool resume = false;
    {
      std::unique_lock<std::mutex> lock(loopMutex_);
      // Wakes when stopping, when monitor mode is off, or when a resume is asked for.
      loopCv_.wait(lock, [this] { return stopping_ || !monitorMode_ || resumeRequested_; });
      if (stopping_) break;
      if (resumeRequested_) {
        resume = true;
        resumeRequested_ = false;
        monitorMode_ = false;
      }
    }
    int rc;
    if (resume) {
      out_.line("smart link: restoring the network");
      rc = WifiSmartLnkStop();  // runs the camera loop until it is cancelled
    } else {
      rc = settings_.role == Role::Recorder ? CorvelNVRLoop() : CorvelIPCLoop();
    }
    // Checked first so that a loop ended by CorvelCancel is not reported as unexpected.
    if (stopping_) break;
    {
      std::lock_guard<std::mutex> lock(loopMutex_);
      // Smart link set monitor mode while the loop ran, so wait at the top instead of restarting.
      if (monitorMode_) continue;  // smart link took the camera off its network
    }
    out_.line("the loop ended unexpectedly (" + resultText(rc) + "); starting it again");
    std::unique_lock<std::mutex> lock(loopMutex_);
    // The predicate lets shutdown's notify cut the 2 s pause short.
    loopCv_.wait_for(lock, std::chrono::seconds(2), [this] { return stopping_.load(); });
  }
  std::lock_guard<std::mutex> lock(loopMutex_);
  loopFinished_ = true;
  loopCv_.notify_all();
}

// Polls every second. It publishes an event for each change of level, link or parent, and prints a
// status line on a level or link change, when statusDirty_ is set, or when the period has elapsed.
void Node::statusMain() {
  using Clock = std::chrono::steady_clock;
  // The first pass publishes and prints unless a reading happens to equal these starting values.
  int lastLevel = -1000, lastLink = -1;
  // Starting at "none" means no "parent none" event is published at start-up when there is no
  // parent.
  std::string lastParent = "none";
  Clock::time_point lastPrint{};
  std::unique_lock<std::mutex> lock(statusMutex_);
  while (!stopping_) {
    // statusMutex_ is held except during printing; the wait releases it, so shutdown() can notify
    // at once.
    statusCv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_.load(); });
    if (stopping_) break;
    const int level = GetWifiLevel();
    const int link = GetLinkStatus();
    const std::string parent = parentText();
    // Followers of "events" see every change of these three.
    if (level != lastLevel)
      events_.publish("level " + (level == 127 ? std::string("none") : std::to_string(level)));
    if (link != lastLink) {
      char linkText[40];
      // The value is masked to 16 bits, and bit 0x0010 or 0x0001 adds a word. Example: 0x0011
      // gives "link 0x0011 station-linked wired", 32 characters, within the 40-byte buffer.
      std::snprintf(linkText, sizeof linkText, "link 0x%04X%s%s",
                    static_cast<unsigned>(link) & 0xffffu, (link & 0x0010) ? " station-linked" : "",
                    (link & 0x0001) ? " wired" : "");
      events_.publish(linkText);
    }
    if (parent != lastParent) events_.publish("parent " + parent);
    lastParent = parent;
    const auto now = Clock::now();
    const int period = statusPeriod_.load();
    // A period of 0 or less turns off periodic lines. lastPrint starts at the clock's epoch, so
    // the first check is due.
    const bool due = period > 0 && now - lastPrint >= std::chrono::seconds(period);
    // exchange(false) clears the flag in the same step as reading it, so a flag set while the line
    // prints is seen on the next pass.
    if (level != lastLevel || link != lastLink || statusDirty_.exchange(false) || due) {
      // statusLine makes several driver queries and takes loopMutex_, so statusMutex_ is not held
      // meanwhile.
      lock.unlock();
      out_.line(statusLine());
      lock.lock();
      lastLevel = level;
      lastLink = link;
      lastPrint = now;
    }
  }
}

// Only the parent BSSID is needed; the router passphrase from the same query is zeroed at once. An
// all-zero BSSID means "none".
std::string Node::parentText() {
  StaLinkInfo info;
  std::memset(&info, 0, sizeof info);
  WifiGetStaLinkInfo(&info);
  explicit_bzero(info.routerPassphrase, sizeof info.routerPassphrase);
  const unsigned char zero[6] = {};
  return std::memcmp(info.parentBssid, zero, 6) != 0 ? macText(info.parentBssid)
                                                     : std::string("none");
}

std::string Node::statusLine() {
  StaLinkInfo info;
  std::memset(&info, 0, sizeof info);
  WifiGetStaLinkInfo(&info);
  explicit_bzero(info.routerPassphrase, sizeof info.routerPassphrase);
  const unsigned char zero[6] = {};
  const bool hasParent = std::memcmp(info.parentBssid, zero, 6) != 0;

  const int level = GetWifiLevel();
  const int link = GetLinkStatus();
  char linkText[16];
  std::snprintf(linkText, sizeof linkText, "0x%04X", static_cast<unsigned>(link) & 0xffffu);
  // Example: level -55 with link 0x0011 starts the line "status level=-55 link=0x0011 parent=…".
  std::string line = "status level=" + (level == 127 ? std::string("none") : std::to_string(level));
  line += std::string(" link=") + linkText;
  // (The signal is in the "status" command: its driver query prints a
  // table on stdout, too much for a line every few seconds.)
  line += " parent=" + (hasParent ? macText(info.parentBssid) : std::string("none"));
  // Room for CORVEL_MAX_DEVICES MAC addresses of 6 bytes each; a negative count leaves out the
  // "paired=" field.
  unsigned char macs[6 * CORVEL_MAX_DEVICES];
  const int count = WifiGetMacArray(macs);
  if (count >= 0) line += " paired=" + std::to_string(count);
  line += " addr=" + net_.describe();
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    if (monitorMode_) line += " smart-link=on";
  }
  return line;
}

// Reads the running access point settings and overlays next on them. A non-empty ssid and a
// non-zero channel replace the running values; open and ht are always taken from next. It returns
// "" when nothing differs; otherwise it returns a text for the reload log line.
std::string Node::applyAccessPointSettings(const Settings& next) {
  ApConfig now;
  // Zeroing the whole struct also zeroes its padding, so the bytewise compare below compares only
  // the fields.
  std::memset(&now, 0, sizeof now);
  int channel = 0, hidden = 0;
  if (Velmo_Get_ApSsid(now.ssid, now.passphrase, &channel, &now.htCapab, &now.openNetwork,
                       &hidden) != 0)
    return "access point unchanged: its current settings cannot be read";
  now.channel = channel;
  ApConfig want = now;
  if (!next.ssid.empty()) {
    std::memset(want.ssid, 0, sizeof want.ssid);
    // The SSID is cut to the field's size.
    std::memcpy(want.ssid, next.ssid.data(), std::min(next.ssid.size(), sizeof want.ssid));
  }
  if (next.channel != 0) want.channel = next.channel;
  want.openNetwork = next.openNetwork;
  want.htCapab = next.htCapab;
  // A passphrase that came from the environment keeps its running value, because reload only has
  // the placeholder. An open network keeps the passphrase field as read.
  if (!gPassphraseFromEnv && !next.openNetwork) {
    std::memset(want.passphrase, 0, sizeof want.passphrase);
    std::memcpy(want.passphrase, next.passphrase.data(),
                std::min(next.passphrase.size(), sizeof want.passphrase));
  }
  const bool same = std::memcmp(&want, &now, sizeof want) == 0;
  explicit_bzero(now.passphrase, sizeof now.passphrase);
  // The destructor wipes want's passphrase on every return below.
  struct WipeWant {
    ApConfig& c;
    ~WipeWant() { explicit_bzero(c.passphrase, sizeof c.passphrase); }
  } wipeWant{want};
  if (same) return "";
  // Never waits behind a long command; busyWith_ names the command that holds the lock.
  std::unique_lock<std::mutex> lock(busyMutex_, std::try_to_lock);
  if (!lock.owns_lock())
    return std::string("access point unchanged: ") + busyWith_.load() +
           " is running; send SIGHUP again later";
  busyWith_ = "reload";
  out_.line("reload: reconfiguring the access point (channel " + std::to_string(want.channel) +
            ")");
  const int rc = UpdateApConfig(&want);
  busyWith_ = "";
  statusDirty_ = true;
  return rc == 0 ? "access point reconfigured" : "access point change failed: " + resultText(rc);
}

// Parses the saved arguments again from defaults and applies status-period, pair-passes, syslog
// and the access point. Other changed keys are only reported as needing a restart. A parse error
// leaves everything as it runs.
void Node::reload() {
  out_.line("SIGHUP: reading the settings again");
  Settings next = defaultSettings(settings_.role);
  const ParsedCommandLine parsed =
      parseCommandLine(next, args_, [](const char* name) -> const char* {
        if (gPassphraseFromEnv && std::strcmp(name, "CORVEL_PASSPHRASE") == 0)
          return kKeptPassphrase;
        if (gPairKeyFromEnv && std::strcmp(name, "CORVEL_PAIR_KEY") == 0) return kKeptPairKey;
        return nullptr;
      });
  struct WipeNext {
    Settings& s;
    ~WipeNext() {
      wipe(s.passphrase);
      explicit_bzero(s.pairKey.data(), s.pairKey.size());
    }
  } wipeNext{next};
  if (!parsed.error.empty()) {
    out_.error("reload: " + parsed.error + "; the running settings stay");
    return;
  }
  // Applied now: the application's own settings and the access point.
  statusPeriod_ = next.statusPeriod;
  pairPasses_ = next.pairPasses;
  // Syslog can be turned on by a reload but not off.
  if (next.syslog && !settings_.syslog) {
    out_.useSyslog(settings_.role == Role::Recorder ? "corvel-recorder" : "corvel-camera");
    CorvelSetLogSink(&librarySyslogSink, nullptr);
    settings_.syslog = true;
  }
  const std::string ap = applyAccessPointSettings(next);
  if (!ap.empty()) out_.line("reload: " + ap);
  // Everything else is read once, at the start.
  // "key=value" lines of the effective settings, by key.
  auto byKey = [](const std::string& text) {
    std::map<std::string, std::string> out;
    for (size_t b = 0, e; b < text.size(); b = e + 1) {
      e = text.find('\n', b);
      if (e == std::string::npos) e = text.size();
      const std::string l = text.substr(b, e - b);
      out[l.substr(0, l.find('='))] = l;
    }
    return out;
  };
  static const char* const kLive[] = {"status-period", "pair-passes", "syslog", "ssid",
                                      "channel",       "passphrase",  "open",   "ht"};
  const auto before = byKey(describeSettings(settings_));
  std::vector<std::string> restart;
  for (const auto& [key, line] : byKey(describeSettings(next))) {
    if (key.empty() || std::find(std::begin(kLive), std::end(kLive), key) != std::end(kLive))
      continue;
    const auto it = before.find(key);
    // A key that is new or changed in next is reported. A key present only before is not reported.
    if (it == before.end() || it->second != line) restart.push_back(key);
  }
  out_.line(restart.empty() ? "reload: done"
                            : "reload: done; a restart applies " + joinRequest(restart));
}

// The order matters. It stops accepting commands, stops pairing, cancels the library loop until
// its thread is out, then waits up to 30 s for a running command. Next it joins the control and
// status threads. CorvelDestroy runs only after that, then the network helper and capture are
// closed.
void Node::shutdown() {
  out_.line("stopping");
  stopping_ = true;
  control_.stop(std::chrono::milliseconds(0));  // no new commands
  WifiStopOneKeyPairing();
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    loopCv_.notify_all();
  }
  // CorvelCancel() stops the running loop (and waits up to about 11 s for
  // the camera loop). A loop that was just being started, or brought back
  // by smart link, may miss one cancel, so cancel until the thread is out.
  bool finished = false;
  // Up to 5 rounds, each waiting up to 2 s for loopFinished_ after the cancel returns.
  for (int i = 0; i < 5 && !finished; ++i) {
    CorvelCancel();
    std::unique_lock<std::mutex> lock(loopMutex_);
    finished = loopCv_.wait_for(lock, std::chrono::seconds(2), [this] { return loopFinished_; });
  }
  if (loopThread_.joinable()) {
    if (finished)
      loopThread_.join();
    else {
      out_.error("the loop did not stop; tearing down anyway");
      // Joining would block for good. The detached thread keeps using the node, which is never
      // deleted.
      loopThread_.detach();
    }
  }
  // Reconfiguring commands finish their run (an access point change takes
  // up to about 17 s); a pairing run ends after its current pass.
  if (!control_.stop(std::chrono::seconds(30)))
    out_.error("a command is still running; tearing down anyway");
  if (controlThread_.joinable()) controlThread_.join();
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    statusCv_.notify_all();
  }
  if (statusThread_.joinable()) statusThread_.join();

  const int rc = CorvelDestroy();
  out_.line("network torn down (" + resultText(rc) + ")");
  net_.shutdown();
  // close() returns the number of frames written; 0 prints nothing.
  const uint64_t frames = capture_.close();
  if (frames > 0) out_.line("capture closed with " + std::to_string(frames) + " frames");
}

// Returns 1 when setup or library start fails and 0 after an orderly shutdown.
int Node::run() {
  // Each step runs only while err is still empty, so the first failure is the one reported.
  std::string err = makeDirectories(settings_.stateDir, 0700);
  if (err.empty()) err = net_.prepare();
  if (err.empty()) err = installSignals();
  if (err.empty()) err = control_.open(settings_.controlSocket);
  if (!err.empty()) {
    out_.error(err);
    return 1;
  }
  // Set before the library starts, because callbacks can arrive during CorvelInit.
  gNode = this;
  if (settings_.syslog) {
    // Our lines and the library's log to syslog; the platform layer's own
    // standard-output lines stay where the service manager puts them.
    out_.useSyslog(settings_.role == Role::Recorder ? "corvel-recorder" : "corvel-camera");
    CorvelSetLogSink(&librarySyslogSink, nullptr);
  }
  out_.line(std::string("starting: network \"") +
            (settings_.ssid.empty() ? "(from MAC)" : settings_.ssid) + "\", channel " +
            (settings_.channel == 0 ? "from template" : std::to_string(settings_.channel)) +
            ", table " + settings_.tablePath() + ", control " + settings_.controlSocket);

  if (settings_.role == Role::Camera && !settings_.ssid.empty())
    out_.line(
        "warning: ssid is set on a camera. Every repeater then carries the same "
        "network name, and a station may join another node than the parent it chose; "
        "leave ssid empty so that each camera's network is named after its MAC");

  // The driver may take long to come up: start the library on a thread of
  // its own so that a stop request is still seen.
  std::atomic<bool> initDone{false};
  int initRc = CORVEL_E_INTERNAL;
  // After initialise returns, the thread writes a byte to the pipe so the poll below wakes without
  // waiting out its second.
  std::thread initThread([&] {
    initRc = initialise();
    initDone = true;
    const unsigned char c = 0;
    (void)!::write(gSignalPipe[1], &c, 1);
  });
  bool stopRequested = false;
  while (!initDone) {
    // A SIGHUP also wakes the poll, but only gSignalCount counts as a stop request.
    if (waitForSignal(1000) && gSignalCount > 0) stopRequested = true;
    if (stopRequested && !initDone) {
      stopping_ = true;
      out_.line("stop requested while the library starts; waiting for it");
      // After a stop request, it waits up to 30 s in 100 ms steps for the library to finish
      // starting.
      for (int i = 0; i < 300 && !initDone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!initDone) {
        out_.error("the library did not finish starting; leaving without teardown");
        control_.stop(std::chrono::milliseconds(0));
        net_.shutdown();
        initThread.detach();
        return 1;
      }
    }
  }
  initThread.join();
  if (initRc != 0) {
    out_.error("the library did not start: " + resultText(initRc));
    control_.stop(std::chrono::milliseconds(0));
    net_.shutdown();
    return 1;
  }
  // A stop during startup skips starting the threads and goes straight to shutdown(), which still
  // tears the library down.
  if (!stopRequested && gSignalCount == 0) {
    if (settings_.role == Role::Camera) {
      // The smart-link capture idles until WifiSmartLinkStart().
      std::thread([this] {
        try {
          // Runs on a detached thread of its own; a null result means the capture could not be set
          // up.
          if (Monitor_package_recv(nullptr) == nullptr)
            out_.error("smart-link capture could not be set up on wlan0");
        } catch (...) {
          out_.error("smart-link capture ended with an error");
        }
      }).detach();
    }
    // Opens the pairing access point while nothing is paired.
    const int rc = CorvelStart();
    if (rc != 0) out_.error("CorvelStart: " + resultText(rc));
    if (settings_.role == Role::Recorder) net_.serveAccessPointSide();

    loopThread_ = std::thread([this] { loopMain(); });
    statusThread_ = std::thread([this] { statusMain(); });
    controlThread_ = std::thread([this] {
      control_.run([this](const std::vector<std::string>& words, ReplyStream& stream) {
        return command(words, stream);
      });
    });
    out_.line("running");
    // Starting from the current count means SIGHUPs received during startup cause no reload.
    sig_atomic_t reloadsSeen = gReloadCount;
    while (gSignalCount == 0) {
      waitForSignal(1000);
      // A pending stop takes precedence over a reload.
      if (gReloadCount != reloadsSeen && gSignalCount == 0) {
        reloadsSeen = gReloadCount;
        reload();
      }
      // Runs after every wake, so at least about once a second.
      net_.tick();
    }
  }
  shutdown();
  out_.line("stopped");
  return 0;
}

// Exit codes: 0 for help, version, check-config or a normal stop; 2 for a bad command line; run's
// 1 for a failed start.
int runNode(Role role, int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "corvel-node";
  Settings settings = defaultSettings(role);
  // The arguments are kept without argv[0]; reload() parses them again.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedCommandLine parsed =
      parseCommandLine(settings, args, [](const char* name) { return ::getenv(name); });
  // The parse above already read the real secrets through getenv; these flags remember which ones
  // came from the environment before the variables are removed.
  gPassphraseFromEnv = ::getenv("CORVEL_PASSPHRASE") != nullptr;
  gPairKeyFromEnv = ::getenv("CORVEL_PAIR_KEY") != nullptr;
  // Children and the library's shell commands must not inherit secrets.
  ::unsetenv("CORVEL_PASSPHRASE");
  ::unsetenv("CORVEL_PAIR_KEY");
  if (parsed.help) {
    printf(
        "usage: %s [-c FILE | --config FILE] [--KEY VALUE]... [--syslog] [--check-config]\n"
        "       %s --help | --version\n\n"
        "  -c, --config FILE   settings file of KEY=VALUE lines [default: none]\n"
        "      --syslog        our lines and the library's log to syslog (daemon)\n"
        "      --check-config  print the effective settings and exit\n"
        "  -h, --help          this text\n"
        "  -V, --version       the version of this program and of libcorvel\n"
        "  --                  ends the options\n\n"
        "SIGTERM or SIGINT stops the node; SIGHUP reads the settings again and\n"
        "applies what can change while running (status-period, pair-passes,\n"
        "syslog, and the access point: ssid, channel, passphrase, open, ht).\n\n"
        "Settings (config file lines KEY=VALUE, or flags --KEY=VALUE; the secrets\n"
        "passphrase and pair-key only in the config file, a *-file or the\n"
        "environment: CORVEL_PASSPHRASE, CORVEL_PAIR_KEY):\n%s",
        self, self, settingsHelp(role).c_str());
    return 0;
  }
  if (parsed.version) {
    printf("%s %s (libcorvel %s, built with %d.%d.%d)\n", self, kExampleVersion, CorvelVersion(),
           CORVEL_VERSION_MAJOR, CORVEL_VERSION_MINOR, CORVEL_VERSION_PATCH);
    return 0;
  }
  if (!parsed.error.empty()) {
    fprintf(stderr, "%s: %s\n", self, parsed.error.c_str());
    return 2;
  }
  if (parsed.checkOnly) {
    printf("%s", describeSettings(settings).c_str());
    return 0;
  }
  // Line-buffered so each line reaches a pipe or log file as soon as it is written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The node lives until the process ends (never deleted): the library's
  // listener and capture threads never end and may still call back.
  Node* node = new Node(std::move(settings), args);
  // Pending output is flushed below, since the process leaves without running static destructors.
  const int rc = node->run();
  fflush(stdout);
  fflush(stderr);
  // Leave without running static destructors: the library's detached
  // threads are still running and use its process-wide state.
  _exit(rc);
}

}  // namespace corvel_app
