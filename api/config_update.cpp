// Exported reconfiguration functions: new access-point settings and joining
// an outside router. Both hold configLock for their whole run, so they never
// overlap each other or the repeater-offline listener; both also take the
// station from the loops for their run (LinkSys::ClaimStation), so that no
// loop pass rejoins or restarts the access point in the middle.
//
// Refused before anything changes (CORVEL_E_INVALID_ARG, logged): an empty
// access-point name, which hostapd cannot start with; a network name or
// passphrase holding a line break, which would split a line of hostapd.conf /
// wpa_supplicant.conf; and a router passphrase of more than 32 characters,
// which the 32-byte router entry of the table cannot hold.
#include <cstring>
#include <exception>
#include <mutex>

#include "core/names.h"
#include "core/errors.h"
#include "core/global.h"
#include "node/link_sys.h"
#include "core/logger.h"
#include "core/reentry.h"
#include "platform/seam.h"

namespace {

constexpr size_t kFieldSize = 32;

// True when the text (at most cap bytes, terminated or not) holds a line break.
bool BreaksLine(const char* text, size_t cap) {
  const size_t len = strnlen(text, cap);
  return std::memchr(text, '\n', len) != nullptr || std::memchr(text, '\r', len) != nullptr;
}

int ApplyApConfig(LinkSys& sys, const ApConfig& config) {
  for (int i = 0; i < 5; ++i) {
    if (Velmo_Check_StaLinkStatus() == 0) {
      sys.staControl.DisConnect();
      corvel::sys::SleepMs(2000);
    }
    corvel::sys::SleepMs(1000);
  }
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();
  sys.eventCb(CORVEL_EVENT_AP_CHANGING);
  if (Velmo_Check_NetInterface(kApIfName) == 0) KLOG(libkem::Error, "AP Interface not down.");

  WriteApSettings(config);
  // What hostapd will serve is what the file holds: read it back (fields
  // whose key is missing keep their previous value).
  ApConfig stored = CopyApConfig();
  ReadApSettings(&stored);
  StoreApConfig(stored);

  corvel::sys::SleepMs(500);
  Velmo_ApMode_Start();
  corvel::sys::SleepMs(1000);
  if (Velmo_Check_Ap() != 0) return CORVEL_FAIL;

  sys.eventCb(CORVEL_EVENT_AP_UP);
  BridgeDel(kApIfName);
  BridgeDel(kStaIfName);
  return CORVEL_OK;
}

// How long UpdateStaConfig waits for a loop pass to leave the station, and
// for the station to associate with the router (one check a second).
constexpr int kClaimWaitMs = 60000;
constexpr int kClaimPollMs = 100;
constexpr int kAssociateChecks = 20;
// The relation a heard router stands for in the parent check of the repeater
// upkeep: advertised from the start, so that the first check does not change it.
constexpr double kRouterRelation = 90;

// Takes the station for the reconfiguration, waiting for a running loop pass
// to finish with it. false when it is still busy after kClaimWaitMs.
bool ClaimForReconfig(LinkSys& sys) {
  for (int waited = 0;; waited += kClaimPollMs) {
    if (sys.ClaimStation(LinkSys::StationUser::Reconfig)) return true;
    if (waited >= kClaimWaitMs) return false;
    corvel::sys::SleepMs(kClaimPollMs);
  }
}

// The station taken from the loops for a reconfiguration (when `take`), and
// given back at the end of the scope.
class ReconfigClaim {
 public:
  ReconfigClaim(LinkSys& sys, bool take) : sys_(sys), held_(take && ClaimForReconfig(sys)) {}
  ~ReconfigClaim() {
    if (held_) sys_.ReleaseStation(LinkSys::StationUser::Reconfig);
  }
  ReconfigClaim(const ReconfigClaim&) = delete;
  ReconfigClaim& operator=(const ReconfigClaim&) = delete;
  bool held() const { return held_; }

 private:
  LinkSys& sys_;
  const bool held_;
};

enum class Joined { Associated, KeyRefused, NotYet };

Joined WaitForAssociation() {
  for (int i = 0; i < kAssociateChecks; ++i) {
    if (Velmo_Check_StaLinkStatus() == 0) return Joined::Associated;
    if (Velmo_Check_StaKeyRefused() == 1) return Joined::KeyRefused;
    corvel::sys::SleepMs(1000);
  }
  return Joined::NotYet;
}

// The router is now the parent: the own access point moves to its channel
// (one radio serves both interfaces) and comes back for the cameras below,
// which see this camera at level 1 (the router counts as level 0, like the
// wired network behind the recorder) with the quality of its link to the router.
void FollowRouter(LinkSys& sys, const WifiCfg& router, int rssi) {
  Global& g = Global::GetInstance();
  if (router.channel >= 1 && router.channel <= 14) {
    ApConfig repeater = CopyRepeaterApConfig();
    repeater.channel = router.channel;
    StoreRepeaterApConfig(repeater);
    ApConfig own = repeater;
    ReadApSettings(&own);
    own.channel = router.channel;
    WriteApSettings(own);
    if (!g.isConnectRepeater && !g.noRepeat) Velmo_ApMode_Start();
  }
  const int8_t signal = static_cast<int8_t>(rssi);
  sys.Advertise(1, signal == 0 ? 0.0 : sys.staControl.CalcRela(signal, kRouterRelation));
}

// Steps after the station was claimed; may throw the table's save error.
int ApplyStaConfig(LinkSys& sys, const StaConfig& config, const char* ssid,
                   const char* passphrase) {
  Global& g = Global::GetInstance();
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();

  char bssidText[18] = {};
  int channel = 0, rssi = 0;
  if (Velmo_GetRouter_Info(ssid, bssidText, &channel, &rssi) != 0) {
    KLOG(libkem::Error, "stacfg ssid bssid not find.");
    return CORVEL_FAIL;
  }

  if (Velmo_Check_StaLinkStatus() == 0) sys.staControl.DisConnect();
  BridgeAdd(kStaIfName);
  Velmo_StaMode_Stop();
  corvel::sys::SleepMs(2000);
  sys.eventCb(CORVEL_EVENT_STA_CONNECTING);

  Velmo_StaMode_Connect(ssid, config.bssid, 0, passphrase);
  corvel::sys::SleepMs(1000);
  Velmo_StaMode_Start();
  KLOG(libkem::Info, "Ssid:%s,mac_str:%s,channel:%d,rssi:%d", ssid, bssidText, channel, rssi);

  WifiCfg router;
  std::memset(&router, 0, sizeof router);
  WifiApControl::getMac(bssidText, router.mac);
  std::memcpy(router.ssid, ssid, strnlen(ssid, kFieldSize));
  std::memcpy(router.passphrase, passphrase, strnlen(passphrase, kFieldSize));
  router.channel = channel;
  router.kind = KindValue(DeviceKind::Router);
  // The table keeps one router entry: drop the old ones (logs "mac num 0"
  // on an empty table), then add the new one.
  sys.config.CleanRouteMacAry(3);
  sys.config.Update_Cfg(router);

  sys.disconnectRounds = 0;
  // The router is the parent from here on, associated yet or not: the
  // loop's next scan then rates it as the current parent.
  sys.staControl.SetParent(router.mac, router.ssid);
  const Joined joined = WaitForAssociation();
  if (joined != Joined::Associated) {
    sys.EnterState(CameraState::Searching, "the router was not joined");
    g.linkStatus.fetch_and(~kLinkStation);
    if (joined == Joined::KeyRefused) {
      // Not a parent to come back to with this key.
      sys.staControl.ClearParentBssid();
      KLOG(libkem::Error, "stacfg: the router refused the passphrase");
      return CORVEL_E_KEY_REFUSED;
    }
    KLOG(libkem::Warning, "stacfg applied, station not associated with the router yet");
    return CORVEL_PENDING;
  }
  const unsigned char* m = router.mac;
  KLOG(libkem::Info, "mac:%02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
  corvel::sys::SleepMs(1000);
  g.connectFailures = 0;
  EnterLinked(sys, "joined the router");
  sys.eventCb(CORVEL_EVENT_STA_CONNECTED);
  sys.setIpCb(kBridgeName);
  FollowRouter(sys, router, rssi);
  return CORVEL_OK;
}

// configLock is not recursive, and taking it inside a join, a pairing run or
// a change of the table would invert the lock order: from there a
// reconfiguration is refused at once.
bool ReconfigurationBlocked() {
  return corvel::Marked(corvel::kMarkConfigLock | corvel::kMarkOperation | corvel::kMarkTableSave);
}

}  // namespace

extern "C" {

CORVEL_API int UpdateApConfig(ApConfig* config) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  if (ReconfigurationBlocked()) return CORVEL_E_BUSY;
  return corvel::Guarded("UpdateApConfig failed", CORVEL_E_INTERNAL, [&]() -> int {
    std::lock_guard<std::mutex> guard(sys->configLock);
    corvel::MarkScope mark(corvel::kMarkConfigLock);
    if (!config) return CORVEL_FAIL;
    if (BreaksLine(config->ssid, kFieldSize) || BreaksLine(config->passphrase, kFieldSize)) {
      KLOG(libkem::Error, "apcfg refused: line break in network name or passphrase");
      return CORVEL_E_INVALID_ARG;
    }
    // hostapd refuses to start without a name: the access point would stay
    // down, with that file, until someone gave it one.
    if (config->ssid[0] == '\0') {
      KLOG(libkem::Error, "apcfg refused: empty network name");
      return CORVEL_E_INVALID_ARG;
    }
    // The camera loop must not rejoin (and move the access point back to
    // its parent's channel) while the access point is being restarted. On
    // the loop thread the running pass already keeps the loop away.
    const bool onLoopThread = corvel::Marked(corvel::kMarkLoopThread);
    const ReconfigClaim station(*sys, !onLoopThread);
    if (!onLoopThread && !station.held()) {
      KLOG(libkem::Error, "apcfg: the station stayed busy, nothing changed");
      return CORVEL_E_BUSY;
    }
    return ApplyApConfig(*sys, *config);
  });
}

CORVEL_API int UpdateStaConfig(StaConfig* config) {
  LinkSys* sys = LinkSys::Instance();
  if (!sys) return CORVEL_E_NOT_INITIALISED;
  // On the loop thread the pass holds the station this call would wait for.
  if (ReconfigurationBlocked() || corvel::Marked(corvel::kMarkLoopThread)) return CORVEL_E_BUSY;
  // A failed save of the table gives CORVEL_E_SAVE; the in-memory change is kept.
  return corvel::Guarded("UpdateStaConfig failed", CORVEL_E_INTERNAL, [&]() -> int {
    std::lock_guard<std::mutex> guard(sys->configLock);
    corvel::MarkScope mark(corvel::kMarkConfigLock);
    if (!config) return CORVEL_FAIL;
    if (config->ssid[0] == '\0' && config->bssid[0] == 0) {
      KLOG(libkem::Error, "stacfg ssid bssid is NULL.");
      return CORVEL_FAIL;
    }
    char ssid[kFieldSize + 1] = {};
    std::memcpy(ssid, config->ssid, strnlen(config->ssid, kFieldSize));
    const size_t passLen = strnlen(config->passphrase, sizeof config->passphrase);
    if (BreaksLine(ssid, sizeof ssid) ||
        BreaksLine(config->passphrase, sizeof config->passphrase) || passLen > kFieldSize) {
      KLOG(libkem::Error,
           "stacfg refused: line break in network name or passphrase, or passphrase over %d "
           "characters",
           static_cast<int>(kFieldSize));
      return CORVEL_E_INVALID_ARG;
    }
    char passphrase[kFieldSize + 1] = {};
    std::memcpy(passphrase, config->passphrase, passLen);
    // The loops leave the station, the bridge and the access point alone
    // until this returns, so that no pass rejoins the kit meanwhile.
    const ReconfigClaim station(*sys, true);
    if (!station.held()) {
      KLOG(libkem::Error, "stacfg: the station stayed busy, nothing changed");
      return CORVEL_E_BUSY;
    }
    return ApplyStaConfig(*sys, *config, ssid, passphrase);
  });
}

}  // extern "C"
