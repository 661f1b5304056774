// Commands of the control socket.
#include <corvel.h>
#include <string.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "common/control_protocol.h"
#include "common/file_util.h"
#include "common/netif.h"
#include "node/node.h"

namespace corvel_app {

// Maps a library result code to the text shown after OK or ERR; a code not listed comes out as its
// number, e.g. -42 gives "result -42".
std::string resultText(int rc) {
  switch (rc) {
    case CORVEL_OK:
      return "ok";
    case CORVEL_PENDING:
      return "applied, not completed yet";
    case CORVEL_FAIL:
      return "failed (-1)";
    case CORVEL_TABLE_FULL:
      return "paired-device table full";
    case CORVEL_E_NOT_INITIALISED:
      return "library not initialised";
    case CORVEL_E_INVALID_ARG:
      return "invalid argument";
    case CORVEL_E_WIFI_INIT:
      return "driver did not bring up wlan0/p2p0";
    case CORVEL_E_CHANNEL:
      return "channel not usable (1-14 or 38)";
    case CORVEL_E_SAVE:
      return "paired-device table could not be saved";
    case CORVEL_E_BUSY:
      return "a loop already runs";
    case CORVEL_E_INTERNAL:
      return "internal error";
    case CORVEL_E_KEY_REFUSED:
      return "the passphrase was refused";
    default:
      return "result " + std::to_string(rc);
  }
}

namespace {

// Each reply ends with one line starting OK or ERR; corvel-ctl takes its exit status from that
// prefix on the last line.
std::string ok(const std::string& text) { return "OK " + text + "\n"; }
std::string fail(const std::string& text) { return "ERR " + text + "\n"; }

// Passphrase of a command: passphrase-file=PATH (read by the node) or
// passphrase=TEXT (sent over the socket by corvel-ctl from its stdin).
std::string takePassphrase(const KeyValues& kv, std::string& passphrase, bool& given) {
  // `given` lets the caller tell "no passphrase key" (keep the current one) from an empty
  // passphrase. Naming both keys is refused before anything is read; the file form takes only the
  // file's first line, and its errors are prefixed with the key name.
  given = false;
  const auto file = kv.values.find("passphrase-file");
  const auto inline_ = kv.values.find("passphrase");
  if (file != kv.values.end() && inline_ != kv.values.end())
    return "give passphrase-file or passphrase, not both";
  if (file != kv.values.end()) {
    given = true;
    std::string err = readFirstLine(file->second, passphrase);
    return err.empty() ? "" : "passphrase-file: " + err;
  }
  if (inline_ != kv.values.end()) {
    given = true;
    passphrase = inline_->second;
  }
  return "";
}

// While a long command runs: every second, the node's events (access point
// changing, up ...) and, if `tick` gives one, a line of its own.
class ProgressDuring {
 public:
  // from_ is declared before thread_, so it is set to feed.next() before the thread starts; only
  // events after construction are forwarded. Each round reads the feed for up to a second, checks
  // done_ under the mutex, then asks tick for a line numbered by elapsed seconds; an empty tick
  // line is skipped. emit and tick are copied into the thread, but feed is captured by reference
  // and must outlive this object.
  ProgressDuring(EventFeed& feed, std::function<void(const std::string&)> emit,
                 std::function<std::string(int)> tick)
      : from_(feed.next()), thread_([this, &feed, emit, tick] {
          for (int second = 1;; ++second) {
            for (const auto& l : feed.read(from_, std::chrono::seconds(1))) emit(l);
            std::lock_guard<std::mutex> lock(mutex_);
            if (done_) return;
            if (tick) {
              const std::string t = tick(second);
              if (!t.empty()) emit(t);
            }
          }
        }) {}
  // Sets done_ and joins, so destruction can block for up to about a second while the current feed
  // read finishes; ending the scope around a blocking call therefore ends its progress lines.
  ~ProgressDuring() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    thread_.join();
  }

 private:
  uint64_t from_;
  std::mutex mutex_;
  bool done_ = false;
  std::thread thread_;
};

// Every parsed value is overwritten because any of them may be a passphrase.
void wipeValues(KeyValues& kv) {
  for (auto& v : kv.values) wipe(v.second);
}

}  // namespace

// Each entry gives the name, the usage line, a flag for commands that reconfigure and so run one
// at a time under busyMutex_, a flag for camera-only commands, and the member that runs it. The
// static table is built on the first call; its order is the order help prints.
const std::vector<Node::Command>& Node::commands() {
  static const std::vector<Command> table = {
      {"help", "help", false, false, &Node::cmdHelp},
      {"status", "status", false, false, &Node::cmdStatus},
      {"paired", "paired", false, false, &Node::cmdPaired},
      {"events", "events", false, false, &Node::cmdEvents},
      {"pair", "pair [PASSES]", true, false, &Node::cmdPair},
      {"stop-pair", "stop-pair", false, false, &Node::cmdStopPair},
      {"net-pairing", "net-pairing on|off", false, false, &Node::cmdNetPairing},
      {"unpair", "unpair all|devices|roots|router|MAC", true, false, &Node::cmdUnpair},
      {"ap-config", "ap-config [ssid=NAME] [channel=N] [passphrase-file=PATH] [ht=0|1] [open=0|1]",
       true, false, &Node::cmdApConfig},
      {"join-router", "join-router ssid=NAME [bssid=MAC] [passphrase-file=PATH]", true, false,
       &Node::cmdJoinRouter},
      {"smartlink-start", "smartlink-start [channel=N] [pcap=FILE]", true, true,
       &Node::cmdSmartLinkStart},
      {"smartlink-channel", "smartlink-channel N", true, true, &Node::cmdSmartLinkChannel},
      {"smartlink-capture", "smartlink-capture FILE|off", false, true, &Node::cmdSmartLinkCapture},
      {"smartlink-stop", "smartlink-stop", true, true, &Node::cmdSmartLinkStop},
  };
  return table;
}

namespace {
// The client stream of the command running on this thread (progress lines).
thread_local ReplyStream* t_stream = nullptr;
}  // namespace

// Prefixes "progress " so the client can tell these lines from the final OK/ERR line; when no
// client stream is recorded for this thread, nothing is sent.
void Node::progress(const std::string& text) {
  if (t_stream != nullptr) t_stream->line("progress " + text);
}

// Records the client stream for this thread; the Clear guard resets it on every return path, so a
// later command on the same thread cannot write to a stream that has gone. words must hold at
// least the command name.
std::string Node::command(const std::vector<std::string>& words, ReplyStream& stream) {
  t_stream = &stream;
  struct Clear {
    ~Clear() { t_stream = nullptr; }
  } clear;
  if (stopping_) return fail("the node is stopping");
  for (const Command& c : commands()) {
    if (words[0] != c.name) continue;
    if (c.cameraOnly && settings_.role != Role::Camera)
      return fail(std::string(c.name) + " is a camera command");
    // Commands that do not reconfigure run at once, even alongside a running reconfiguring
    // command.
    if (!c.reconfigures) return (this->*c.run)(words);
    // try_to_lock makes a second reconfiguring command fail at once, naming the running one, e.g.
    // "busy: pair is running", instead of waiting behind it.
    std::unique_lock<std::mutex> lock(busyMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return fail(std::string("busy: ") + busyWith_.load() + " is running");
    busyWith_ = c.name;
    std::string reply = (this->*c.run)(words);
    busyWith_ = "";
    return reply;
  }
  // The echoed name is cut to 32 characters so a long unknown word cannot bloat the reply.
  return fail("unknown command \"" + words[0].substr(0, 32) + "\" (try help)");
}

// Writes its lines straight to the client and returns "" as soon as a write fails, so no final
// line is sent to a client that has left.
std::string Node::cmdEvents(const std::vector<std::string>& words) {
  if (words.size() != 1) return fail("usage: events");
  ReplyStream* stream = t_stream;
  if (stream == nullptr) return fail("events needs a client");
  // The state now, then every change as it happens, until the client
  // leaves or the node stops.
  uint64_t from = events_.next();
  // A level of 127 is printed as "none", as in status.
  const int level = GetWifiLevel();
  char linkText[16];
  // Only the low 16 bits of the link status are printed, as four hex digits.
  std::snprintf(linkText, sizeof linkText, "0x%04X",
                static_cast<unsigned>(GetLinkStatus()) & 0xffffu);
  if (!stream->line("level " + (level == 127 ? std::string("none") : std::to_string(level))) ||
      !stream->line(std::string("link ") + linkText) || !stream->line("parent " + parentText()))
    return "";
  // Each read waits at most a second, so stopping_ and the client's departure are rechecked at
  // least once a second.
  while (!stopping_ && !stream->clientGone()) {
    for (const std::string& l : events_.read(from, std::chrono::seconds(1))) {
      char stamp[16] = "";
      const time_t now = time(nullptr);
      struct tm tm {};
      // Each event is stamped with local time as HH:MM:SS; if localtime_r fails, the stamp stays
      // empty and the line begins with a space.
      if (localtime_r(&now, &tm) != nullptr) strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
      if (!stream->line(std::string(stamp) + " " + l)) return "";
    }
  }
  return ok("events ended (the node stops)");
}

// Lists the usage lines of the commands this role accepts, in table order.
std::string Node::cmdHelp(const std::vector<std::string>&) {
  std::string text;
  for (const Command& c : commands())
    if (!c.cameraOnly || settings_.role == Role::Camera) text += std::string(c.usage) + "\n";
  return text + ok("commands");
}

// Nodes of other kits (or forged beacons) the library leaves out of its
// parent rating after their key check failed: how many, and for how long.
std::string Node::foreignKitsLine() {
  // A count of zero or below gives the "none" line. The loop also stops at CORVEL_KEY_IGNORE_MAX,
  // so it never reads past ignored.node.
  CorvelIgnoredNodes ignored;
  const int n = CorvelGetIgnoredNodes(&ignored);
  if (n <= 0) return "foreign-kits none ignored\n";
  // The plural follows n: 1 gives "1 BSSID", 2 gives "2 BSSIDs".
  std::string text = "foreign-kits " + std::to_string(n) + " BSSID" + (n == 1 ? "" : "s") +
                     " ignored after a failed key check (for " +
                     std::to_string(ignored.ignoreSeconds) + " s each):";
  for (int i = 0; i < n && i < CORVEL_KEY_IGNORE_MAX; ++i)
    text += " " + macText(ignored.node[i].bssid) + " " +
            std::to_string(ignored.node[i].secondsLeft) + " s left";
  return text + "\n";
}

std::string Node::cmdStatus(const std::vector<std::string>&) {
  StaLinkInfo info;
  // Zero-filled first, so fields the call leaves untouched read as zero, and an all-zero BSSID
  // then means no parent.
  std::memset(&info, 0, sizeof info);
  WifiGetStaLinkInfo(&info);
  // The router passphrase is zeroed before any text is built, so it never reaches the reply.
  explicit_bzero(info.routerPassphrase, sizeof info.routerPassphrase);
  const int level = GetWifiLevel();
  const int link = GetLinkStatus();
  char linkText[64];
  // Bit 0x0010 adds "station-linked" and bit 0x0001 adds "wired"; a status of 0x0011 prints
  // "0x0011 station-linked wired".
  std::snprintf(linkText, sizeof linkText, "0x%04X%s%s", static_cast<unsigned>(link) & 0xffffu,
                (link & 0x0010) ? " station-linked" : "", (link & 0x0001) ? " wired" : "");
  std::string text = std::string("role ") + roleName(settings_.role) + "\n";
  text += "level " + (level == 127 ? std::string("none") : std::to_string(level)) + "\n";
  text += std::string("link ") + linkText + "\n";
  const unsigned char zero[6] = {};
  if (std::memcmp(info.parentBssid, zero, 6) != 0) {
    // The kind name is added only for kinds 0..2, so any other value prints just its number and
    // never indexes past the array.
    static const char* kinds[] = {"device", "root device", "router"};
    const std::string ssid(info.parentSsid, strnlen(info.parentSsid, sizeof info.parentSsid));
    text += "parent " + macText(info.parentBssid) + " network \"" + ssid + "\" kind " +
            std::to_string(info.kind) +
            (info.kind >= 0 && info.kind <= 2 ? std::string(" (") + kinds[info.kind] + ")" : "") +
            "\n";
    WifiRssiInfo rssi;
    std::memset(&rssi, 0, sizeof rssi);
    // parent-rssi appears only when GetWifiRssi returns 0.
    if (GetWifiRssi(&rssi) == 0) text += "parent-rssi " + std::to_string(rssi.apRssi) + "\n";
  } else {
    text += "parent none\n";
  }
  // The buffer is sized for the full table; only the returned count is used here.
  unsigned char macs[6 * CORVEL_MAX_DEVICES];
  text += "paired " + std::to_string(WifiGetMacArray(macs)) + "\n";
  text += std::string("net-pairing ") + (netPairing_ ? "on" : "off") + "\n";
  text += "address " + net_.describe() + "\n";
  if (settings_.role == Role::Camera) text += foreignKitsLine();
  if (settings_.role == Role::Camera) {
    // loopMutex_ guards monitorMode_ and monitorChannel_, the same lock the smart-link commands
    // take.
    std::lock_guard<std::mutex> lock(loopMutex_);
    text += "smart-link " +
            (monitorMode_ ? "on, channel " + std::to_string(monitorChannel_) : std::string("off"));
    if (capture_.isOpen())
      text += ", capturing to " + capture_.path() + " (" + std::to_string(capture_.frames()) +
              " frames)";
    text += ", frames seen " + std::to_string(framesSeen_.load()) + "\n";
  }
  return text + ok("status");
}

std::string Node::cmdPaired(const std::vector<std::string>&) {
  unsigned char macs[6 * CORVEL_MAX_DEVICES];
  std::memset(macs, 0, sizeof macs);
  const int count = WifiGetMacArray(macs);
  // A negative count is a library result code and is reported through resultText.
  if (count < 0) return fail(resultText(count));
  std::string text;
  const unsigned char zero[6] = {};
  // Walks every slot rather than the first `count`, printing each non-zero MAC, so an empty slot
  // between entries is skipped; the final line carries the library's count.
  for (int i = 0; i < CORVEL_MAX_DEVICES; ++i)
    if (std::memcmp(macs + 6 * i, zero, 6) != 0) text += macText(macs + 6 * i) + "\n";
  if (settings_.noBroadcast) text += "(MACs are not shown with no-broadcast=1)\n";
  return text + ok(std::to_string(count) + " paired");
}

std::string Node::cmdPair(const std::vector<std::string>& words) {
  // The default comes from pairPasses_; an argument overrides it for this run only, within 1..600.
  long passes = pairPasses_.load();
  if (words.size() > 2) return fail("usage: pair [PASSES]");
  if (words.size() == 2) {
    auto n = parseInteger(words[1], 1, 600);
    if (!n) return fail("PASSES must be 1 to 600");
    passes = *n;
  }
  // out_ writes to the node's own output; progress goes to the requesting client.
  out_.line("one-key pairing: listening for up to " + std::to_string(passes) + " passes");
  progress("pair: listening for up to " + std::to_string(passes) + " passes");
  // A pass takes about a second; the library reports only the total, so
  // the client sees the time spent while it runs.
  int rc;
  {
    // Lives exactly as long as the blocking WifiOneKeyPairing call. At second 3 with 20 passes the
    // tick reads "pair: listening, 3 s (about 20 passes of about 1 s)".
    ProgressDuring follow(
        events_, [this](const std::string& l) { progress(l); },
        [passes](int second) {
          return "pair: listening, " + std::to_string(second) + " s (about " +
                 std::to_string(passes) + " passes of about 1 s)";
        });
    rc = WifiOneKeyPairing(static_cast<int>(passes));
  }
  statusDirty_ = true;
  // A positive count means new devices were paired and 0 means only known devices were heard.
  // CORVEL_FAIL still counts as success ("nothing heard"); any other code is an error.
  if (rc > 0) return ok("paired " + std::to_string(rc) + " new device(s)");
  if (rc == 0) return ok("no new device (only paired devices heard)");
  if (rc == CORVEL_FAIL) return ok("nothing heard");
  return fail("pairing: " + resultText(rc));
}

std::string Node::cmdStopPair(const std::vector<std::string>&) {
  // Returns at once; a running pair command finishes its current pass and then replies itself.
  WifiStopOneKeyPairing();
  return ok("pairing ends after its current pass");
}

std::string Node::cmdNetPairing(const std::vector<std::string>& words) {
  const auto on = words.size() == 2 ? parseBool(words[1]) : std::nullopt;
  if (!on) return fail("usage: net-pairing on|off");
  if (*on)
    WifiNetPairing();
  else
    WifiStopNetPairing();
  // Records the choice for the net-pairing line of status.
  netPairing_ = *on;
  return ok(std::string("registrations ") + (*on ? "accepted" : "refused"));
}

std::string Node::cmdUnpair(const std::vector<std::string>& words) {
  if (words.size() != 2) return fail("usage: unpair all|devices|roots|router|MAC");
  const std::string& what = words[1];
  int rc;
  // The keywords map to WifiDelMacArray selectors 0 to 3; any other word is tried as a MAC.
  if (what == "all")
    rc = WifiDelMacArray(0);
  else if (what == "devices")
    rc = WifiDelMacArray(1);
  else if (what == "roots")
    rc = WifiDelMacArray(2);
  else if (what == "router")
    rc = WifiDelMacArray(3);
  else if (auto mac = parseMac(what)) {
    rc = WifiDelMac2MacArray(mac->data());
    // For a single MAC, CORVEL_FAIL means it was not in the table.
    if (rc == CORVEL_FAIL) return fail("no paired device " + what);
  } else {
    return fail("usage: unpair all|devices|roots|router|MAC");
  }
  statusDirty_ = true;
  // Only rc 0 counts as removed; statusDirty_ is set above even when removal failed.
  return rc == 0 ? ok("removed") : fail(resultText(rc));
}

std::string Node::cmdApConfig(const std::vector<std::string>& words) {
  // Only the six listed keys are accepted. The Wipe guard clears every parsed value on each return
  // path, because a passphrase may be among them.
  KeyValues kv =
      parseKeyValues(words, 1, {"ssid", "channel", "passphrase-file", "passphrase", "ht", "open"});
  struct Wipe {
    KeyValues& kv;
    ~Wipe() { wipeValues(kv); }
  } wipeArgs{kv};
  if (!kv.error.empty()) return fail(kv.error);
  if (kv.values.empty()) return fail("nothing to change");

  // Start from what the access point runs now, so one setting can change alone.
  ApConfig config;
  std::memset(&config, 0, sizeof config);
  int channel = 0, hidden = 0;
  uint8_t ht = 0, open = 0;
  // The running settings are read first, so keys left out keep their current values; hidden is
  // read only because the call requires it.
  if (Velmo_Get_ApSsid(config.ssid, config.passphrase, &channel, &ht, &open, &hidden) != 0)
    return fail("cannot read the current access point settings");
  config.channel = channel;
  config.htCapab = ht;
  config.openNetwork = open;
  // The current passphrase was copied in from the library, so this guard zeroes it on every return
  // path.
  struct WipeConfig {
    ApConfig& c;
    ~WipeConfig() { explicit_bzero(c.passphrase, sizeof c.passphrase); }
  } wipeConfig{config};

  if (auto it = kv.values.find("ssid"); it != kv.values.end()) {
    // Checked against the buffer size; the buffer is cleared before the copy so a shorter new name
    // leaves no tail of the old one.
    std::string err = checkNetworkName(it->second, sizeof config.ssid);
    if (!err.empty()) return fail(err);
    std::memset(config.ssid, 0, sizeof config.ssid);
    std::memcpy(config.ssid, it->second.data(), it->second.size());
  }
  if (auto it = kv.values.find("channel"); it != kv.values.end()) {
    // Parsed within 1..255, then narrowed by validApChannel.
    auto n = parseInteger(it->second, 1, 255);
    if (!n || !validApChannel(*n)) return fail("channel must be 1-14 or 38");
    config.channel = static_cast<int32_t>(*n);
  }
  for (const char* flag : {"ht", "open"}) {
    auto it = kv.values.find(flag);
    if (it == kv.values.end()) continue;
    auto b = parseBool(it->second);
    if (!b) return fail(std::string(flag) + " must be 0 or 1");
    (std::strcmp(flag, "ht") == 0 ? config.htCapab : config.openNetwork) = *b;
  }
  std::string passphrase;
  bool given = false;
  std::string err = takePassphrase(kv, passphrase, given);
  if (err.empty() && given) {
    err = checkPassphrase(passphrase, sizeof config.passphrase);
    if (err.empty()) {
      std::memset(config.passphrase, 0, sizeof config.passphrase);
      std::memcpy(config.passphrase, passphrase.data(), passphrase.size());
    }
  }
  wipe(passphrase);
  // A secured network needs a valid passphrase even when none is given, so the resulting one is
  // checked as well; setting open=0 on a network with no passphrase fails here.
  if (err.empty() && !config.openNetwork) {
    std::string current(config.passphrase, strnlen(config.passphrase, sizeof config.passphrase));
    err = checkPassphrase(current, sizeof config.passphrase);
    wipe(current);
  }
  if (!err.empty()) return fail(err);
  progress("ap-config: settings checked");

  out_.line("reconfiguring the access point (channel " + std::to_string(config.channel) + ")");
  progress("ap-config: restarting the access point on channel " + std::to_string(config.channel) +
           " (up to about 20 s)");
  int rc;
  {
    // With no tick, only node events are forwarded, each prefixed "ap-config: ".
    ProgressDuring follow(
        events_, [this](const std::string& l) { progress("ap-config: " + l); }, nullptr);
    rc = UpdateApConfig(&config);
  }
  if (rc != 0) return fail("UpdateApConfig: " + resultText(rc));
  progress("ap-config: access point up; saving the settings");

  // Keep the change across restarts (the config file's values would
  // otherwise come back at the next start).
  ApConfig now;
  // The settings are read back from the running access point, so the saved file holds what it
  // actually runs.
  std::memset(&now, 0, sizeof now);
  int nowChannel = 0;
  Velmo_Get_ApSsid(now.ssid, now.passphrase, &nowChannel, &now.htCapab, &now.openNetwork, &hidden);
  now.channel = nowChannel;
  std::string text = savedApText(now);
  explicit_bzero(now.passphrase, sizeof now.passphrase);
  // Saved with mode 0600 to savedApPath, which is applied over the config file at the next start;
  // the text is wiped afterwards because it holds the passphrase.
  err = writeFileAtomic(settings_.savedApPath(), text.data(), text.size(), 0600);
  wipe(text);
  const std::string name(now.ssid, strnlen(now.ssid, sizeof now.ssid));
  // A write failure is reported as ERR even though the access point has already changed.
  if (!err.empty()) return fail("access point changed, but not kept for the next start: " + err);
  return ok("access point up with network \"" + name + "\" on channel " +
            std::to_string(nowChannel));
}

std::string Node::cmdJoinRouter(const std::vector<std::string>& words) {
  // The Wipe guard clears every parsed value on each return path, since they may include the
  // router passphrase.
  KeyValues kv = parseKeyValues(words, 1, {"ssid", "bssid", "passphrase-file", "passphrase"});
  struct Wipe {
    KeyValues& kv;
    ~Wipe() { wipeValues(kv); }
  } wipeArgs{kv};
  if (!kv.error.empty()) return fail(kv.error);
  StaConfig config;
  std::memset(&config, 0, sizeof config);
  const auto ssid = kv.values.find("ssid");
  if (ssid == kv.values.end())
    return fail("usage: join-router ssid=NAME [bssid=MAC] [passphrase-file=PATH]");
  // One byte below the buffer size, so the zero-filled config keeps a terminating zero after the
  // name.
  std::string err = checkNetworkName(ssid->second, sizeof config.ssid - 1);
  if (!err.empty()) return fail(err);
  std::memcpy(config.ssid, ssid->second.data(), ssid->second.size());
  if (auto it = kv.values.find("bssid"); it != kv.values.end()) {
    auto mac = parseMac(it->second);
    if (!mac) return fail("bssid must look like 02:11:22:33:44:55");
    std::memcpy(config.bssid, mac->data(), 6);
  }
  std::string passphrase;
  bool given = false;
  // A passphrase is optional; with none given, config.passphrase stays zero-filled.
  err = takePassphrase(kv, passphrase, given);
  // The library keeps at most 32 characters of a router passphrase.
  if (err.empty() && given) err = checkPassphrase(passphrase, 32);
  if (err.empty()) std::memcpy(config.passphrase, passphrase.data(), passphrase.size());
  wipe(passphrase);
  if (!err.empty()) return fail(err);

  out_.line("joining the router \"" + ssid->second + "\"");
  // A root (the recorder) runs no station; the router lookup needs one.
  if (settings_.rootMode && Velmo_StaMode_Start() != 0)
    out_.error("the station could not be started for the router lookup");
  // CORVEL_PENDING means the settings were applied but not yet associated, and is reported as OK.
  // CORVEL_FAIL means the scan found no such router.
  const int rc = UpdateStaConfig(&config);
  // Zeroed right after the call, so the passphrase does not outlive its use.
  explicit_bzero(config.passphrase, sizeof config.passphrase);
  statusDirty_ = true;
  if (rc == CORVEL_PENDING) return ok("router settings applied, not associated yet (see status)");
  if (rc != 0)
    return fail(rc == CORVEL_FAIL            ? "router not found by the scan"
                : rc == CORVEL_E_KEY_REFUSED ? "the router refused the passphrase"
                                             : "UpdateStaConfig: " + resultText(rc));
  return ok("associated with the router");
}

std::string Node::openCapture(const std::string& path) {
  // The path must be absolute.
  if (path.empty() || path[0] != '/') return "the capture file needs an absolute path";
  // A non-zero capture-linktype setting wins; otherwise the link type is derived from wlan0's
  // hardware type.
  const uint32_t linktype = settings_.captureLinktype != 0
                                ? static_cast<uint32_t>(settings_.captureLinktype)
                                : linktypeForHardwareType(hardwareType("wlan0"));
  std::string err = capture_.open(path, linktype, 1024);
  if (err.empty())
    out_.line("smart link: capturing to " + path + " (link type " + std::to_string(linktype) + ")");
  return err;
}

std::string Node::cmdSmartLinkStart(const std::vector<std::string>& words) {
  KeyValues kv = parseKeyValues(words, 1, {"channel", "pcap"});
  if (!kv.error.empty()) return fail(kv.error);
  // 0 means no channel was asked for, and monitor mode stays on channel 1.
  long channel = 0;
  if (auto it = kv.values.find("channel"); it != kv.values.end()) {
    auto n = parseInteger(it->second, 1, 196);
    if (!n) return fail("channel must be 1 to 196");
    channel = *n;
  }
  {
    // monitorMode_ is set under loopMutex_ before WifiSmartLinkStart, so the loop thread sees it
    // when the camera loop stops; a second start is refused here.
    std::lock_guard<std::mutex> lock(loopMutex_);
    if (monitorMode_) return fail("smart link is already on");
    monitorMode_ = true;  // the loop thread waits instead of restarting the loop
    monitorChannel_ = 1;
  }
  out_.line("smart link: leaving the network for monitor mode");
  int rc = WifiSmartLinkStart();  // stops the camera loop
  std::string text = "monitor mode on channel 1 (status " + std::to_string(rc) + ")";
  if (channel != 0) {
    rc = WifiSmartLnkCheckChannel(static_cast<int>(channel));
    // The library's status code is only shown in the reply; monitorChannel_ is updated under the
    // lock for status.
    std::lock_guard<std::mutex> lock(loopMutex_);
    monitorChannel_ = static_cast<int>(channel);
    text = "monitor mode on channel " + std::to_string(channel) + " (status " + std::to_string(rc) +
           ")";
  }
  if (auto it = kv.values.find("pcap"); it != kv.values.end()) {
    std::string err = openCapture(it->second);
    // A capture failure gives ERR while monitor mode stays on; the reply starts with the
    // monitor-mode text so the client still learns the channel.
    if (!err.empty()) return fail(text + "; " + err);
    text += ", capturing to " + it->second;
  }
  return ok(text);
}

std::string Node::cmdSmartLinkChannel(const std::vector<std::string>& words) {
  const auto channel = words.size() == 2 ? parseInteger(words[1], 1, 196) : std::nullopt;
  if (!channel) return fail("usage: smartlink-channel N");
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    // Refused while a stop is pending, not only when smart link is off.
    if (!monitorMode_ || resumeRequested_) return fail("smart link is off");
    monitorChannel_ = static_cast<int>(*channel);
  }
  const int rc = WifiSmartLnkCheckChannel(static_cast<int>(*channel));
  return ok("channel " + std::to_string(*channel) + " (status " + std::to_string(rc) + ")");
}

std::string Node::cmdSmartLinkCapture(const std::vector<std::string>& words) {
  if (words.size() != 2) return fail("usage: smartlink-capture FILE|off");
  if (words[1] == "off") {
    // The path is copied before closing, so the reply can name it.
    const std::string path = capture_.path();
    if (!capture_.isOpen()) return fail("no capture is running");
    const uint64_t frames = capture_.close();
    return ok(std::to_string(frames) + " frames written to " + path);
  }
  std::string err = openCapture(words[1]);
  return err.empty() ? ok("capturing to " + words[1]) : fail(err);
}

std::string Node::cmdSmartLinkStop(const std::vector<std::string>&) {
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    if (!monitorMode_ || resumeRequested_) return fail("smart link is off");
    // The flag is set and the waiters woken under the lock; the loop thread does the restoring, so
    // this reply is sent before the network is back.
    resumeRequested_ = true;
    loopCv_.notify_all();
  }
  std::string text = "network being restored; the camera loop resumes";
  // A running capture is closed along with monitor mode, and its frame count is added to the
  // reply.
  if (capture_.isOpen()) {
    const std::string path = capture_.path();
    text += "; " + std::to_string(capture_.close()) + " frames written to " + path;
  }
  return ok(text);
}

}  // namespace corvel_app
