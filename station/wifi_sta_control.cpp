/*
 * Rates and joins parent nodes for the station side. A scan goes through Velmo_Get_WifiInfo with
 * up to 14 addresses. Each reply is decoded into a Candidate and scored by link quality, level and
 * parent bonus, and nodes on the ignore list score 0. The best entry comes back as a
 * _Wifi_Recv_Info that carries its score at kScoreOffset. Connect decrypts a kit node's
 * passphrase, updates repeaterApConfig and the own access-point settings, joins and records the
 * parent; DisConnect ends the link and clears the parent. parentLock_ guards the parent record,
 * g.lock guards repeaterApConfig, and operationLock serialises joins.
 */
#include "station/wifi_sta_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "core/cfg.h"
#include "core/global.h"
#include "core/logger.h"
#include "core/reentry.h"
#include "pairing/payload_cipher.h"
#include "pairing/pri_data.h"
#include "pairing/wifi_ap_control.h"
#include "platform/seam.h"

namespace {

constexpr size_t kUserDataLevel = kPriLevelOffset;
constexpr size_t kUserDataRela = kPriRelaOffset;
constexpr int kLinkWaitMs = 15000;  // how long a join waits for the link

bool SameMac(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, 6) == 0; }

bool ZeroMac(const unsigned char* m) {
  static const unsigned char zero[6] = {};
  return SameMac(m, zero);
}

_Wifi_Recv_Info ZeroEntry() {
  _Wifi_Recv_Info e;
  std::memset(&e, 0, sizeof e);
  return e;
}

unsigned char UserByte(const _Wifi_Recv_Info& e, size_t i) {
  return static_cast<unsigned char>(e.userData[i]);
}

// The scan request for a channel (low 16 bits) and up to 14 addresses.
ScanRequest Request(int channel, const unsigned char* macs84) {
  // Zeroed first, so unused address slots and other fields go out as zero; mode is always 1 here.
  ScanRequest req;
  std::memset(&req, 0, sizeof req);
  req.mode = 1;
  // Only the low 16 bits survive: 0x10024 goes out as 0x24.
  req.channel = static_cast<uint16_t>(channel & 0xFFFF);
  if (macs84) std::memcpy(req.macs, macs84, sizeof req.macs);
  return req;
}

}  // namespace

int RepeaterScanChannel() {
  Global& g = Global::GetInstance();
  int channel;
  {
    // The channel is read under g.lock, the same lock Connect holds when it writes
    // repeaterApConfig.
    std::lock_guard<std::mutex> guard(g.lock);
    channel = g.repeaterApConfig.channel;
  }
  // A stored channel of 0 scans 9 and a stored 15 scans 2; any other value is scanned as stored.
  if (channel == 0) return 9;
  if (channel == 15) return 2;
  return channel;
}

double EntryScore(const _Wifi_Recv_Info& e) {
  double s;
  // memcpy reads the double at any alignment. SetEntryScore writes it the same way, so both must
  // use kScoreOffset.
  std::memcpy(&s, e.userData + kScoreOffset, sizeof s);
  return s;
}

void SetEntryScore(_Wifi_Recv_Info& e, double score) {
  std::memcpy(e.userData + kScoreOffset, &score, sizeof score);
}

int EntrySignal(const _Wifi_Recv_Info& e) {
  // Only the low byte counts, read as signed: an rssi of 0xC4 gives -60. An rssi of 0 stays 0,
  // which RelationThrough and Score treat as no signal.
  return static_cast<int8_t>(static_cast<uint32_t>(e.rssi) & 0xFF);
}

bool PassphrasePlausible(const unsigned char pw[32]) {
  // All 32 bytes must be printable ASCII, or a NUL from index 8 on. So a passphrase shorter than 8
  // characters, or any control or high byte, fails.
  for (int i = 0; i < 32; ++i) {
    const unsigned char c = pw[i];
    if (c >= 0x20 && c <= 0x7E) continue;
    if (c == 0 && i >= 8) continue;
    return false;
  }
  return true;
}

void BackOffSearch() {
  Global& g = Global::GetInstance();
  int32_t period = g.checkPeriod.load();
  // When the compare-exchange fails, period is reloaded and the add is retried, so concurrent
  // callers each add 5. Growth stops once the period exceeds 180: 180 becomes 185 and then stays.
  while (period <= 180 && !g.checkPeriod.compare_exchange_weak(period, period + 5)) {
  }
}

void DecodeUserData(_Wifi_Recv_Info& e) {
  // The payload is read as text up to its first NUL, and an empty one is left as it is. Decoded
  // bytes overwrite the start of userData, cut to its size. Bytes past the decoded length keep
  // their old encoded contents.
  const int len = static_cast<int>(strnlen(e.userData, sizeof e.userData));
  if (len == 0) return;
  int produced = 0;
  const std::string bytes = base64::Decode(e.userData, len, produced);
  const size_t n = std::min(bytes.size(), sizeof e.userData);
  std::memcpy(e.userData, bytes.data(), n);
}

WifiStaControl::WifiStaControl(Cfg* cfg) : config(cfg) {}

// ---- parent record

WifiStaControl::Parent WifiStaControl::parent() const {
  // Both fields are copied under one lock, so the pair always comes from a single SetParent.
  std::lock_guard<std::mutex> guard(parentLock_);
  Parent p;
  std::memcpy(p.bssid, parentBssid_, 6);
  std::memcpy(p.ssid, parentSsid_, 32);
  return p;
}

void WifiStaControl::parentBssid(unsigned char out[6]) const {
  std::lock_guard<std::mutex> guard(parentLock_);
  std::memcpy(out, parentBssid_, 6);
}

void WifiStaControl::parentSsid(char out[32]) const {
  std::lock_guard<std::mutex> guard(parentLock_);
  std::memcpy(out, parentSsid_, 32);
}

void WifiStaControl::SetParent(const unsigned char (&bssid)[6], const char (&ssid32)[32]) {
  std::lock_guard<std::mutex> guard(parentLock_);
  std::memcpy(parentBssid_, bssid, 6);
  std::memcpy(parentSsid_, ssid32, 32);
}

void WifiStaControl::ClearParentBssid() {
  std::lock_guard<std::mutex> guard(parentLock_);
  // Only the BSSID is cleared and the SSID stays. HasParent, Scanning and ScanningFather judge by
  // the BSSID alone.
  std::memset(parentBssid_, 0, 6);
}

bool WifiStaControl::HasParent() const {
  std::lock_guard<std::mutex> guard(parentLock_);
  return !ZeroMac(parentBssid_);
}

DeviceKind WifiStaControl::KindOf(const unsigned char mac[6]) const {
  WifiCfg entry{};
  // Without a config, or with no entry for mac, the node counts as a Camera; otherwise the kind of
  // the matching entry is used.
  return config && config->FindLastByMac(mac, &entry) ? static_cast<DeviceKind>(entry.kind)
                                                      : DeviceKind::Camera;
}

// ---- rating

double WifiStaControl::CalcRela(int rssi, double rela) const {
  double a = rela;
  // A relation between 1 and 50 is raised to 50. Example: rela 20 gives a = 50, and if v clamps to
  // 1 the result is 1 * 50 / 100 = 0.5.
  if (a > 1 && a < 50) a = 50;
  double v = qualityLogGain * std::log10((rssi + 100.0) * qualityRssiGain) + qualityOffset;
  if (v > 1) {
    v = 1;
  } else if (v <= 0) {
    // A quality at or below 0 becomes 0.01 while there is a signal, so a heard node keeps a small
    // nonzero rating; rssi 0 rates 0.
    v = rssi != 0 ? 0.01 : 0;
  }
  // A NaN v (logarithm of a negative value) passes both tests unchanged.
  return v * a / 100;
}

double WifiStaControl::RelationThrough(const _Wifi_Recv_Info& p) const {
  const int signal = EntrySignal(p);
  const int rela = UserByte(p, kUserDataRela);
  // A relation or signal of zero rates 0 without calling CalcRela.
  return (rela == 0 || signal == 0) ? 0.0 : CalcRela(signal, rela);
}

WifiStaControl::Candidate WifiStaControl::ParseCandidate(const _Wifi_Recv_Info& heard) const {
  Candidate c;
  c.entry = heard;
  DecodeUserData(c.entry);
  c.signal = EntrySignal(c.entry);
  c.level = UserByte(c.entry, kUserDataLevel);
  c.relation = UserByte(c.entry, kUserDataRela);
  c.kind = KindOf(c.entry.bssid);
  if (c.kind == DeviceKind::Router) {
    c.relation = kRouterScanRelation;  // a router sends no payload
  } else if (c.kind == DeviceKind::Camera && Global::GetInstance().isConnectRepeater) {
    c.relation = 0;  // only roots and the router may be parents
    c.eligible = false;
  }
  return c;
}

double WifiStaControl::Score(const Candidate& c, bool isParent) const {
  const Global& g = Global::GetInstance();
  double score = 0.0;
  // An ineligible candidate, or one with no relation or no signal, keeps a base of 0. The base is
  // capped at 0.99, so only the parent bonus can raise a score to 1.
  if (c.eligible && c.relation != 0 && c.signal != 0) {
    score = CalcRela(c.signal, c.relation);
    if (score >= 1) score = 0.99;
  }
  // Each level past the first costs levelPenalty, and the score never drops below 0. A level-3
  // node loses 2 * levelPenalty; level 0 costs nothing.
  if (c.level != 0) {
    score -= (c.level - 1) * levelPenalty;
    if (score < 0) score = 0;
  }
  if (isParent && score > 0) {
    score += parentBonus;
    if (score > 1) score = 1;
  }
  // A node already at maxLevel always scores 0, so Scanning never picks it.
  if (c.level == g.maxLevel) score = 0;
  return score;
}

_Wifi_Recv_Info WifiStaControl::Scanning(int channel, int* leftOut) {
  // The configured 84-byte address table goes out with the request, up to the size of req.macs.
  unsigned char macs[84] = {};
  if (config) config->GetMacAry(macs);
  const ScanRequest req = Request(channel, macs);

  KLOG(libkem::Info, "On Scanning,channel = %d", channel);
  KLOG(libkem::Info, "On Scanning, macdb = ");
  for (int i = 0; i < 14; ++i) {
    const unsigned char* m = macs + i * 6;
    KLOG(libkem::Info, "%X:%X:%X:%X:%X:%X", m[0], m[1], m[2], m[3], m[4], m[5]);
  }

  _Wifi_Recv_Info reply[14];
  std::memset(reply, 0, sizeof reply);
  Velmo_Get_WifiInfo(req, reply, 14);

  const unsigned char me[6] = {};
  unsigned char parentMac[6];
  parentBssid(parentMac);
  // An all-zero parent BSSID means there is no parent, so no entry gets the parent bonus.
  const bool hasParent = !SameMac(parentMac, me);

  const long long now = corvel::sys::NowMs();
  // When no score is above 0, the zero entry is returned, and its rssi of 0 reads as no result to
  // callers.
  _Wifi_Recv_Info result = ZeroEntry();
  double best = 0.0;
  for (int i = 0; i < 14; ++i) {
    const Candidate c = ParseCandidate(reply[i]);
    const bool isParent = hasParent && SameMac(c.entry.bssid, parentMac);
    double score = Score(c, isParent);
    // Only entries with a positive score are checked against the ignore list. Each one found adds
    // to *leftOut, which is never reset here, so FirstConnection counts over both of its scans.
    if (score > 0 && ignored.Contains(c.entry.bssid, now)) {
      KLOG(libkem::Info, "node[%d] left out: its key check failed", i);
      score = 0;
      if (leftOut) ++*leftOut;
    }

    const _Wifi_Recv_Info& e = c.entry;
    KLOG(libkem::Info,
         "node[%d]-ssid:%s,rssi=%u,channel=%d,data=0x%X,0x%X;rssi = %d,rela = %.2f,mode:%d", i,
         std::string(e.ssid, strnlen(e.ssid, sizeof e.ssid)).c_str(), static_cast<unsigned>(e.rssi),
         e.channel, c.level, c.relation, c.signal, score, static_cast<int>(c.kind));

    if (score > best) {  // a NaN score never compares greater
      // The winner goes out as the scan entry the callers know: its payload
      // decoded, the relation it was rated with in place of the advertised
      // one, and its score.
      result = e;
      result.userData[kUserDataRela] = static_cast<char>(c.relation);
      SetEntryScore(result, score);
      best = score;
    }
  }
  return result;
}

_Wifi_Recv_Info WifiStaControl::ScanningFather() {
  unsigned char parentMac[6];
  parentBssid(parentMac);
  // With no parent recorded, for example after DisConnect, the zero entry returns without a scan.
  if (ZeroMac(parentMac)) {
    KLOG(libkem::Info, "empty father node");
    return ZeroEntry();
  }
  const int channel = RepeaterScanChannel();
  unsigned char macs[84] = {};
  // Only the parent's address is sent, so reply[0] is taken as its answer.
  std::memcpy(macs, parentMac, 6);
  const ScanRequest req = Request(channel, macs);
  KLOG(libkem::Info, "On ScanningFather,channel = %d,FatherMac = %2X:%2X:%2X:%2X:%2X:%2X", channel,
       parentMac[0], parentMac[1], parentMac[2], parentMac[3], parentMac[4], parentMac[5]);

  _Wifi_Recv_Info reply[14];
  std::memset(reply, 0, sizeof reply);
  Velmo_Get_WifiInfo(req, reply, 14);
  const DeviceKind kind = KindOf(parentMac);

  _Wifi_Recv_Info e = reply[0];
  DecodeUserData(e);
  // A router sends no payload: heard, it stands for relation 90; not heard
  // (no reply), it keeps relation 0 and counts as a lost parent like any
  // other, instead of passing as a sane parent with no signal.
  if (kind == DeviceKind::Router && e.rssi != 0) e.userData[kUserDataRela] = 90;
  KLOG(libkem::Info, "father node-ssid:%s,rssi=%u,channel=%d,data=0x%X,0x%X",
       std::string(e.ssid, strnlen(e.ssid, sizeof e.ssid)).c_str(), static_cast<unsigned>(e.rssi),
       e.channel, UserByte(e, kUserDataLevel), UserByte(e, kUserDataRela));
  return e;
}

// ---- joining

int WifiStaControl::Connect(_Wifi_Recv_Info& target) {
  Global& g = Global::GetInstance();
  KLOG(libkem::Error, "CONNECT ssid = %s,mac = %02X:%02X:%02X:%02X:%02X:%02X",
       std::string(target.ssid, strnlen(target.ssid, sizeof target.ssid)).c_str(), target.bssid[0],
       target.bssid[1], target.bssid[2], target.bssid[3], target.bssid[4], target.bssid[5]);
  // One join at a time, and never at once with one-key pairing. Global.lock
  // is taken only around repeaterApConfig: the link wait below must not
  // stall the application's queries.
  std::lock_guard<std::mutex> operation(g.operationLock);
  corvel::MarkScope mark(corvel::kMarkOperation);

  WifiCfg entry{};
  if (config) config->FindLastByMac(target.bssid, &entry);
  const DeviceKind kind = static_cast<DeviceKind>(entry.kind);
  KLOG(libkem::Error, "CONNECT Mode = %d", entry.kind);
  KLOG(libkem::Info, "IsConnectRepeater:%d.", g.isConnectRepeater);

  // One byte more than the field: a 32-character passphrase or name still
  // ends in a NUL where it is used as text.
  unsigned char passphrase[33] = {};
  unsigned char name[33] = {};
  const unsigned char* pri = reinterpret_cast<const unsigned char*>(target.userData);
  // The WPA flag comes from the raw payload byte. For a router, it is instead set when the
  // configured passphrase is non-empty.
  int secured = pri[kPriWpaOffset];
  if (kind == DeviceKind::Router) {
    secured = entry.passphrase[0] != '\0';
  } else if (g.payloadEncrypted) {
    try {
      PayloadCipher cipher(g.pairKey, PayloadCipher::Decrypt);
      cipher.Field32(pri + kPriPasswdOffset, passphrase);
      cipher.Field32(pri + kPriSsidOffset, name);
    } catch (const std::exception& e) {
      KLOG(libkem::Error, "payload not decrypted: %s", e.what());
      std::memset(passphrase, 0xFF, 32);  // counts as a key error below
    }
    // A wrong pair key decrypts to bytes that fail this check. The search then backs off, the
    // BSSID is ignored for kDurationMs, and -1 returns before any settings change.
    if (!PassphrasePlausible(passphrase)) {
      BackOffSearch();
      KLOG(libkem::Error, "Connect failed,ERROR KEY!");
      ignored.Add(target.bssid, corvel::sys::NowMs());
      KLOG(libkem::Warning, "%02X:%02X:%02X:%02X:%02X:%02X left out of the rating for %d s",
           target.bssid[0], target.bssid[1], target.bssid[2], target.bssid[3], target.bssid[4],
           target.bssid[5], CORVEL_KEY_IGNORE_SECONDS);
      return -1;
    }
  }
  ApConfig repeater;
  {
    std::lock_guard<std::mutex> guard(g.lock);
    // For a kit node with an encrypted payload, the parent's channel goes into repeaterApConfig,
    // and with repeater5g set its passphrase too. A router gives only its channel. repeater is a
    // copy taken under the same lock.
    if (kind != DeviceKind::Router && g.payloadEncrypted) {
      if (g.repeater5g) std::memcpy(g.repeaterApConfig.passphrase, passphrase, 32);
      g.repeaterApConfig.channel = target.channel;
    }
    if (kind == DeviceKind::Router) g.repeaterApConfig.channel = target.channel;
    repeater = g.repeaterApConfig;
  }
  KLOG(libkem::Error, "ssid = %s", reinterpret_cast<const char*>(name));
  KLOG(libkem::Error, "channel = %d", target.channel);
  KLOG(libkem::Error, "wpa = %d", secured);

  // What our own access point changes with this parent: only then does it
  // restart below; otherwise its stations stay with it.
  const char* apChange = nullptr;
  {
    ApConfig before{};
    ReadApSettings(&before);
    ApConfig own = before;
    if (g.repeater5g) std::memcpy(own.passphrase, repeater.passphrase, 32);
    own.channel = repeater.channel;
    // The channel is compared first, so apChange names the channel when both differ. The settings
    // are written only when something changed.
    if (own.channel != before.channel)
      apChange = "channel changed";
    else if (std::memcmp(own.passphrase, before.passphrase, sizeof own.passphrase) != 0)
      apChange = "passphrase changed";
    if (apChange) WriteApSettings(own);  // applied at the access point's next start
  }

  // A target heard with an empty SSID takes the decrypted name, and SetParent records that name.
  if (target.ssid[0] == '\0') std::memcpy(target.ssid, name, sizeof target.ssid);
  Velmo_StaMode_Stop();

  unsigned char parentMac[6];
  parentBssid(parentMac);
  // When the station is already linked to this same parent, 0 returns here and the join and
  // everything after it are skipped.
  if (SameMac(target.bssid, parentMac) && Velmo_Check_StaLinkStatus() == 0) return 0;

  int joined;
  if (kind == DeviceKind::Router) {
    // Router credentials go into 33-byte buffers, so a full 32-byte field still ends in a NUL.
    char rssid[33] = {}, rpass[33] = {};
    std::memcpy(rssid, entry.ssid, 32);
    std::memcpy(rpass, entry.passphrase, 32);
    joined = Velmo_StaMode_Connect(rssid, entry.mac, 0, rpass);
  } else {
    StaTarget t;
    std::memset(&t, 0, sizeof t);
    t.info = target;
    t.psk = reinterpret_cast<const char*>(passphrase);
    t.secured = secured;
    joined = Velmo_Wifi_Connect(t);
  }
  Velmo_StaMode_Start();

  // After a good join the access point follows the parent's level. It is stopped when
  // isConnectRepeater is set. Below maxLevel - 1 it is kept if nothing changed and it runs, and
  // restarted otherwise. At higher levels it is left alone. With maxLevel 4, parents at levels 0
  // to 2 keep or restart it.
  if (joined == 0) {
    if (g.isConnectRepeater) {
      KLOG(libkem::Warning, "max level & Down AP IsConnectRepeater");
      Velmo_ApMode_Stop();
    } else if (UserByte(target, kUserDataLevel) < g.maxLevel - 1 && !apChange &&
               Velmo_Check_Ap() == 0) {
      KLOG(libkem::Info,
           "AP kept: same channel, name and passphrase; new level through the beacon only");
    } else if (UserByte(target, kUserDataLevel) < g.maxLevel - 1) {
      KLOG(libkem::Info, "Reboot AP<start>: %s", apChange ? apChange : "not running");
      Velmo_ApMode_Stop();
      KLOG(libkem::Info, "Reboot AP<stop end>");
      corvel::sys::SleepMs(50);
      Velmo_ApMode_Start();
      corvel::sys::SleepMs(50);
      KLOG(libkem::Warning, "Reboot AP<end>");
    } else {
      KLOG(libkem::Warning, "max level & Down AP");
    }
    // The parent is recorded only when the join call returned 0.
    SetParent(target.bssid, target.ssid);
  }

  // The result is the link wait of up to kLinkWaitMs, whatever the join call returned.
  return Velmo_Wait_StaLinkStatus(kLinkWaitMs);
}

void WifiStaControl::DisConnect() {
  Global& g = Global::GetInstance();
  // The station bit is cleared first and the new word is logged; EnterLinked sets it again after a
  // later join. After the BSSID is cleared, HasParent is false and ScanningFather returns the zero
  // entry.
  const uint32_t now = g.linkStatus.fetch_and(~kLinkStation) & ~kLinkStation;
  KLOG(libkem::Warning, "Do DisConnect,LinkStatus = 0x%04X", now);
  Velmo_Wifi_DisConnect();
  Velmo_ApMode_Stop();
  ClearParentBssid();
}
