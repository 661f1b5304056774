// In-memory chip: definitions of the exported platform functions and of the
// time/file seam for the unit tests of the logic.
#include "tests/unit/fake_chip.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/seam.h"

namespace fake {
namespace {

std::recursive_mutex& Lock() {
  static std::recursive_mutex m;
  return m;
}

Chip& State() {
  static Chip c;
  return c;
}

// Reads at most 32 bytes, so a full 32-byte field with no terminator still gives a 32-character
// string and is never read past.
std::string Str32(const char* s) { return std::string(s, strnlen(s, 32)); }

// Always zero-fills all 32 bytes first, so a null source leaves the field empty and a 32-character
// source fills it with no terminator.
void Copy32(char* dst, const char* src) {
  std::memset(dst, 0, 32);
  if (src) std::memcpy(dst, src, strnlen(src, 32));
}

// A null string counts as not breaking a line; the platform fakes use this to refuse values with a
// newline or carriage return.
bool BreaksLine(const char* s) {
  return s && (std::strchr(s, '\n') != nullptr || std::strchr(s, '\r') != nullptr);
}

// Log entry under the lock.
void Log(const std::string& e) {
  // The lock is recursive, so Record may be called from inside With on the same thread without
  // deadlocking.
  std::lock_guard<std::recursive_mutex> g(Lock());
  State().calls.push_back(e);
}

}  // namespace

Chip& chip() { return State(); }

// fn runs under the recursive lock, so it may call platform functions or Record, which lock again
// on this thread.
void With(const std::function<void(Chip&)>& fn) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  fn(State());
}

// Assigning a default Chip empties the call log, clears the hooks and scripts, sets the virtual
// clock back to 0 and restores every default.
void Reset() {
  std::lock_guard<std::recursive_mutex> g(Lock());
  State() = Chip();
}

void Record(const std::string& entry) { Log(entry); }

std::vector<std::string> Calls() {
  std::lock_guard<std::recursive_mutex> g(Lock());
  return State().calls;
}

// Linear scan from `from`; with calls {"A","B","A"}, IndexOf("A", 1) returns 2, and a `from` at or
// past the end returns -1.
int IndexOf(const std::string& entry, size_t from) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  const auto& c = State().calls;
  for (size_t i = from; i < c.size(); ++i)
    if (c[i] == entry) return static_cast<int>(i);
  return -1;
}

int Count(const std::string& entry) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  const auto& c = State().calls;
  return static_cast<int>(std::count(c.begin(), c.end(), entry));
}

// compare(0, prefix.size(), prefix) is unequal for entries shorter than the prefix, and an empty
// prefix counts every entry.
int CountPrefix(const std::string& prefix) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  int n = 0;
  for (const auto& e : State().calls)
    if (e.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// The struct is zeroed first, so the Base64 text, cut at sizeof userData - 1 by strncpy, always
// ends in a zero byte; the channel is truncated to 8 bits.
_Wifi_Recv_Info ScanEntry(const Mac& bssid, const char* ssid, int channel, int signalDbm,
                          const unsigned char* payload, size_t payloadLen) {
  _Wifi_Recv_Info e;
  std::memset(&e, 0, sizeof e);
  if (ssid) Copy32(e.ssid, ssid);
  e.channel = static_cast<uint8_t>(channel);
  e.rssi = signalDbm;  // low byte: signed dBm
  std::memcpy(e.bssid, bssid.data(), 6);
  if (payload && payloadLen > 0) {
    std::string text = base64::Encode(payload, static_cast<int>(payloadLen));
    std::strncpy(e.userData, text.c_str(), sizeof e.userData - 1);
  }
  return e;
}

_Wifi_Recv_Info LevelEntry(const Mac& bssid, int signalDbm, int level, int rela, int channel,
                           const char* ssid) {
  // Each value is cast to a byte, so level 300 is stored as 44; the 68-byte record is
  // Base64-encoded by ScanEntry.
  unsigned char pri[68] = {};
  pri[0] = static_cast<unsigned char>(level);
  pri[1] = static_cast<unsigned char>(rela);
  return ScanEntry(bssid, ssid, channel, signalDbm, pri, sizeof pri);
}

}  // namespace fake

using fake::Chip;

namespace {

// Runs fn on the state under the chip's lock and logs the call first.
template <typename F>
auto Call(const std::string& entry, F fn) {
  std::lock_guard<std::recursive_mutex> g(fake::Lock());
  // An empty entry runs fn without logging; the unlogged functions below use it. The entry is
  // logged before fn runs, so calls that then fail still appear.
  if (!entry.empty()) fake::State().calls.push_back(entry);
  return fn(fake::State());
}

// Log strings are never built from a null pointer.
std::string Name(const char* s) { return s ? s : "(null)"; }

}  // namespace

// ---------------------------------------------------------------------------
// Seam
namespace corvel {
namespace sys {

// Only a positive ms advances the clock; zero or negative just runs the hook with the unchanged
// time.
void SleepMs(int ms) {
  std::function<void(long long)> hook;
  long long now;
  {
    std::lock_guard<std::recursive_mutex> g(fake::Lock());
    if (ms > 0) fake::State().nowMs += ms;
    now = fake::State().nowMs;
    // The hook is copied under the lock and called after it is released, so other threads running
    // the logic are not held while it acts.
    hook = fake::State().onSleep;
  }
  if (hook) hook(now);
  // The virtual sleep returns at once; yielding gives other threads a chance to run between polls.
  std::this_thread::yield();
}

long long NowMs() {
  std::lock_guard<std::recursive_mutex> g(fake::Lock());
  return fake::State().nowMs;
}

// Answers from existingPaths only; a null path is false.
bool PathExists(const char* path) {
  if (!path) return false;
  std::lock_guard<std::recursive_mutex> g(fake::Lock());
  return fake::State().existingPaths.count(path) != 0;
}

}  // namespace sys
}  // namespace corvel

// ---------------------------------------------------------------------------
// Platform functions
extern "C" {

// Defined with C linkage for code that declares it through corvel.h; none of the fakes here lock
// it, they use the recursive lock instead.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

int system_cmd(const char* cmd) {
  // A null command returns -1 without a log entry.
  if (!cmd) return -1;
  return Call("system_cmd " + std::string(cmd), [](Chip& c) { return c.systemCmdResult; });
}

const char* cmd2_system(const char* cmd) {
  // The result points into a per-thread buffer that the same thread's next call overwrites; output
  // is cut at 1023 characters and empty output gives NULL.
  thread_local char buf[1024];
  if (!cmd) return nullptr;
  std::string out = Call("cmd2_system " + std::string(cmd), [](Chip& c) { return c.cmd2Output; });
  if (out.empty()) return nullptr;
  std::snprintf(buf, sizeof buf, "%s", out.c_str());
  return buf;
}

// Always -1, with the first 4 bytes of out zeroed.
int Velmo_Seek_KeyValue(const char*, const char*, char* out) {
  if (out) std::memset(out, 0, 4);
  return -1;
}

int Velmo_Check_FileExist_Ko(const char*, char*) { return -1; }
int Velmo_Check_FileExist_Conf(const char*, char*) { return -1; }

int iwpriv_proc(int argc, char** argv) {
  std::string e = "iwpriv";
  // argv[0] is logged too: {"iwpriv","p2p0","set"} gives "iwpriv iwpriv p2p0 set"; a null argv
  // logs just "iwpriv".
  for (int i = 0; i < argc && argv; ++i) e += " " + Name(argv[i]);
  return Call(e, [](Chip&) { return 0; });
}

int Velmo_Insert_UserData(const char* ifname, const char* data) {
  // Fails while the AP is down; text is kept to 2047 characters, null stores empty, and the
  // counter grows only on success.
  return Call("Insert_UserData " + Name(ifname), [&](Chip& c) {
    if (!c.apUp) return -1;
    c.userData = data ? std::string(data).substr(0, 2047) : std::string();
    ++c.userDataInserts;
    return 0;
  });
}

int Velmo_Get_WifiInfo(ScanRequest req, _Wifi_Recv_Info* out, int count) {
  return Call("Get_WifiInfo " + std::to_string(req.channel), [&](Chip& c) {
    c.scanRequests.push_back(req);
    std::vector<_Wifi_Recv_Info> reply;
    if (c.scanResponder) {
      reply = c.scanResponder(req);
    } else if (!c.scanReplies.empty()) {
      reply = c.scanReplies.front();
      c.scanReplies.pop_front();
    } else {
      reply = c.scanDefault;
    }
    // At most 14 entries are copied: 20 replies with count 16 copy 14; a negative count copies
    // none, and slots past n keep their old contents.
    const size_t n = std::min({reply.size(), static_cast<size_t>(std::max(count, 0)), size_t{14}});
    for (size_t i = 0; i < n && out; ++i) out[i] = reply[i];
    return 0;
  });
}

int Velmo_Get_UserData(_Wifi_Recv_Info* out8) {
  std::function<void()> hook;
  {
    std::lock_guard<std::recursive_mutex> g(fake::Lock());
    // The hook runs before the call is logged and outside the lock; then all 8 slots are zeroed
    // and up to 8 reply entries copied.
    hook = fake::State().onGetUserData;
  }
  if (hook) hook();
  return Call("Get_UserData", [&](Chip& c) {
    std::vector<_Wifi_Recv_Info> reply;
    if (!c.userDataReplies.empty()) {
      reply = c.userDataReplies.front();
      c.userDataReplies.pop_front();
    } else {
      reply = c.userDataDefault;
    }
    if (out8) {
      std::memset(out8, 0, 8 * sizeof(_Wifi_Recv_Info));
      for (size_t i = 0; i < reply.size() && i < 8; ++i) out8[i] = reply[i];
    }
    return 0;
  });
}

int Velmo_Get_WifiRssi(WifiRssiInfo* info) {
  return Call("Get_WifiRssi", [&](Chip& c) {
    if (info) *info = c.rssi;
    return 0;
  });
}

int Velmo_Get_BestChannel(int band, int option) {
  return Call("Get_BestChannel " + std::to_string(band) + " " + std::to_string(option),
              [&](Chip& c) {
                c.bestChannelBands.push_back(band);
                return c.bestChannel;
              });
}

// Unlogged, like wifiRate below.
int Velmo_Get_DriverLinkStatus(void) {
  return Call("", [](Chip& c) { return c.driverLinkStatus; });
}

int Velmo_Get_WifiRate(void) {
  return Call("", [](Chip& c) { return c.wifiRate; });
}

// p2p0 is marked up even when apStartWorks is false; only apUp depends on it, and the result is
// always 0.
int Velmo_ApMode_Start(void) {
  return Call("ApMode_Start", [](Chip& c) {
    ++c.apStarts;
    c.upInterfaces.insert("p2p0");
    if (c.apStartWorks) c.apUp = true;
    return 0;
  });
}

int Velmo_ApMode_Stop(void) {
  return Call("ApMode_Stop", [](Chip& c) {
    ++c.apStops;
    c.apUp = false;
    c.upInterfaces.erase("p2p0");
    return 0;
  });
}

int Velmo_Check_Ap(void) {
  return Call("Check_Ap", [](Chip& c) { return c.apUp ? 0 : -1; });
}

// Always 0, not logged.
int Velmo_Get_ApStatus(void) { return 0; }

int Velmo_Set_ApSsid(const char* ssid, const char* passphrase, int channel, int special,
                     uint8_t htCapab, uint8_t openNetwork, int hidden) {
  return Call("Set_ApSsid " + Name(ssid) + " " + std::to_string(channel), [&](Chip& c) {
    // Refused while unreadable or when either text would break a line; null texts are stored
    // zero-filled and the two flags are kept as 0 or 1.
    if (!c.hostapdReadable || fake::BreaksLine(ssid) || fake::BreaksLine(passphrase)) return -1;
    fake::Copy32(c.hostapd.ssid, ssid);
    fake::Copy32(c.hostapd.passphrase, passphrase);
    c.hostapd.channel = channel;
    c.hostapd.htCapab = htCapab ? 1 : 0;
    c.hostapd.openNetwork = openNetwork ? 1 : 0;
    c.hostapdSpecial = special;
    c.hostapdHidden = hidden;
    return 0;
  });
}

int Velmo_Get_ApSsid(char* ssid, char* passphrase, int* channel, uint8_t* htCapab,
                     uint8_t* openNetwork, int* hidden) {
  return Call("Get_ApSsid", [&](Chip& c) {
    // htCapab is zeroed before the readability check, so it reads 0 on failure while the other
    // outputs stay untouched.
    if (htCapab) *htCapab = 0;
    if (!c.hostapdReadable) return -1;
    if (ssid) std::memcpy(ssid, c.hostapd.ssid, 32);
    if (passphrase) std::memcpy(passphrase, c.hostapd.passphrase, 32);
    if (channel) *channel = c.hostapd.channel;
    if (htCapab) *htCapab = c.hostapd.htCapab;
    if (openNetwork) *openNetwork = c.hostapd.openNetwork;
    if (hidden) *hidden = c.hostapdHidden;
    return 0;
  });
}

int Velmo_Get_ApChannel(void) {
  return Call("Get_ApChannel", [](Chip& c) { return c.hostapdReadable ? c.hostapd.channel : -1; });
}

int Velmo_StaMode_Start(void) {
  // staRunning becomes true even when staStartResult reports failure.
  return Call("StaMode_Start", [](Chip& c) {
    c.staRunning = true;
    return c.staStartResult;
  });
}

int Velmo_StaMode_Stop(void) {
  return Call("StaMode_Stop", [](Chip& c) {
    c.staRunning = false;
    return 0;
  });
}

int Velmo_Wifi_Connect(StaTarget target) {
  const std::string ssid = fake::Str32(target.info.ssid);
  return Call("Wifi_Connect " + ssid, [&](Chip& c) {
    // wpaWriteResult wins over validation; only a newline in the ssid is checked, and the psk only
    // when secured, an unsecured network storing an empty psk.
    if (c.wpaWriteResult != 0) return c.wpaWriteResult;
    if (std::memchr(target.info.ssid, '\n', strnlen(target.info.ssid, 32)) ||
        (target.secured && fake::BreaksLine(target.psk)))
      return -1;
    c.wpaSsid = ssid;
    c.wpaSecured = target.secured != 0;
    c.wpaPsk = (target.secured && target.psk) ? target.psk : "";
    return 0;
  });
}

int Velmo_StaMode_Connect(const char* ssid, const unsigned char* bssid, int,
                          const char* passphrase) {
  // Null arguments fail without a log entry; the channel is ignored and security follows from a
  // non-empty passphrase.
  if (!ssid || !bssid || !passphrase) return -1;
  return Call("StaMode_Connect " + std::string(ssid), [&](Chip& c) {
    if (c.wpaWriteResult != 0) return c.wpaWriteResult;
    if (fake::BreaksLine(ssid) || fake::BreaksLine(passphrase)) return -1;
    c.wpaSsid = ssid;
    c.wpaPsk = passphrase;
    c.wpaSecured = passphrase[0] != 0;
    return 0;
  });
}

int Velmo_Wifi_DisConnect(void) {
  return Call("Wifi_DisConnect", [](Chip& c) {
    ++c.disconnects;
    return 0;
  });
}

int Velmo_Check_StaLinkStatus(void) {
  return Call("Check_StaLinkStatus", [](Chip& c) {
    if (!c.staLinkScript.empty()) {
      int v = c.staLinkScript.front();
      c.staLinkScript.pop_front();
      return v;
    }
    return c.staLink;
  });
}

int Velmo_Check_StaKeyRefused(void) {
  return Call("Check_StaKeyRefused", [](Chip& c) { return c.staKeyRefused; });
}

// In virtual time: the state read once a second until it is COMPLETED or
// the time is up, as the real wait re-reads it at the latest.
int Velmo_Wait_StaLinkStatus(int timeoutMs) {
  // Timeout 2500 reads at 0, 1000, 2000 and 3000 virtual ms, four logged checks that each pop
  // staLinkScript; timeout 0 reads once.
  int status = Velmo_Check_StaLinkStatus();
  for (int waited = 0; status != 0 && waited < timeoutMs; waited += 1000) {
    corvel::sys::SleepMs(1000);
    status = Velmo_Check_StaLinkStatus();
  }
  return status;
}

int Velmo_Get_WifiChannel(ScanRequest, _Wifi_Recv_Info* out14) {
  return Call("Get_WifiChannel", [&](Chip&) {
    // The request is ignored; all 14 slots are zeroed and the result is always 0.
    if (out14) std::memset(out14, 0, 14 * sizeof(_Wifi_Recv_Info));
    return 0;
  });
}

int Velmo_GetRouter_Info(const char* ssid, char* bssid, int* channel, int* rssi) {
  // A null ssid fails unlogged; an empty routerSsid never matches, and at most 17 bssid characters
  // are copied with no terminator added.
  if (!ssid) return -1;
  return Call("GetRouter_Info " + std::string(ssid), [&](Chip& c) {
    if (c.routerSsid.empty() || c.routerSsid != ssid) return -1;
    if (bssid)
      std::memcpy(bssid, c.routerBssidText.c_str(), std::min<size_t>(17, c.routerBssidText.size()));
    if (channel) *channel = c.routerChannel;
    if (rssi) *rssi = c.routerRssi;
    return 0;
  });
}

int Velmo_Wifi_Init(const char*, const char*) {
  return Call("Wifi_Init", [](Chip& c) {
    // modulesLoaded follows wifiInitResult, so a failing init leaves the modules unloaded.
    c.modulesLoaded = c.wifiInitResult == 0;
    return c.wifiInitResult;
  });
}

int Velmo_Wifi_uInit(void) {
  return Call("Wifi_uInit", [](Chip& c) {
    c.modulesLoaded = false;
    return 0;
  });
}

int Velmo_Bridge_Init(void) {
  return Call("Bridge_Init", [](Chip& c) { return c.bridgeInitResult; });
}

int Velmo_Bridge_Add(char* ifname) {
  // A null name is still logged, as "(null)", before failing.
  return Call("Bridge_Add " + Name(ifname), [&](Chip& c) {
    if (!ifname) return -1;
    c.bridge.insert(ifname);
    return 0;
  });
}

int Velmo_Bridge_Del(char* ifname) {
  return Call("Bridge_Del " + Name(ifname), [&](Chip& c) {
    if (ifname) c.bridge.erase(ifname);
    return 0;
  });
}

int Velmo_Check_NetInterface(const char* ifname) {
  // Unlogged, for polling; 0 when present, -1 when absent or null.
  return Call("", [&](Chip& c) { return ifname && c.upInterfaces.count(ifname) ? 0 : -1; });
}

int Velmo_Check_BridgeInterface(const char* ifname) {
  return Call("", [&](Chip& c) { return ifname && c.bridge.count(ifname) ? 0 : -1; });
}

int Velmo_Check_BridgeStaus(const char* ifname) { return Velmo_Check_BridgeInterface(ifname); }

int Velmo_Detect_Ethtool(const char*) {
  return Call("", [](Chip& c) {
    if (!c.ethScript.empty()) {
      int v = c.ethScript.front();
      c.ethScript.pop_front();
      return v;
    }
    return c.ethLink;
  });
}

int Velmo_Get_IPaddr(const char* ifname, char* out) {
  return Call("", [&](Chip& c) {
    auto it = ifname ? c.ips.find(ifname) : c.ips.end();
    if (it == c.ips.end()) return -1;
    // out must hold the stored text and its terminator.
    if (out) std::strcpy(out, it->second.c_str());
    return 0;
  });
}

int Velmo_Set_NetStaticIp(const char* ip, const char* ifname) {
  return Call("Set_NetStaticIp " + Name(ip) + " " + Name(ifname),
              [](Chip& c) { return c.setStaticIpResult; });
}

int VElmo_Set_NetDynamicIP(const char* ifname) {
  return Call("Set_NetDynamicIP " + Name(ifname), [](Chip&) { return 0; });
}

int Velmo_Get_MacAddr(char* out, const char* ifname, int size) {
  return Call("Get_MacAddr " + Name(ifname), [&](Chip& c) {
    auto it = ifname ? c.macs.find(ifname) : c.macs.end();
    // Needs size 18 or more; returns snprintf's length. "%2X" pads with a space, so p2p0 gives "
    // 2:11:22:33:44:55", 17.
    if (it == c.macs.end() || !out || size < 18) return -1;
    const auto& m = it->second;
    return std::snprintf(out, static_cast<size_t>(size), "%2X:%2X:%2X:%2X:%2X:%2X", m[0], m[1],
                         m[2], m[3], m[4], m[5]);
  });
}

}  // extern "C"
