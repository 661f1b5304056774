// WifiStaControl: the station side of a camera. Rates the nodes heard in a
// scan as possible parents, joins the best one and leaves it.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/records.h"
#include "corvel.h"
#include "station/ignore_list.h"

class Cfg;

// Offset of the winning score (f64, unaligned) inside userData of the entry
// that Scanning returns (offset 291 of the entry).
constexpr size_t kScoreOffset = 291 - 51;

// Reads / writes the score stored in a Scanning result.
double EntryScore(const _Wifi_Recv_Info& e);
void SetEntryScore(_Wifi_Recv_Info& e, double score);

// The signal in dBm: the low byte of rssi, signed.
int EntrySignal(const _Wifi_Recv_Info& e);

// A decrypted passphrase field is plausible when each of its 32 bytes is
// printable (0x20..0x7E) or NUL and no NUL sits in positions 0..7.
bool PassphrasePlausible(const unsigned char pw[32]);

// Channel of the repeater network (Global.repeaterApConfig) as the parent
// scans use it: 0 becomes 9 and 15 becomes 2. Takes Global.lock.
int RepeaterScanChannel();

// One more rejection for the search back-off: checkPeriod grows by 5 while
// it is 180 or less (so it stays within 185), and the camera loop's next
// search comes that many passes after the last one.
void BackOffSearch();

// Decodes the Base64 text of userData in place (the text ends at its first
// NUL, at the latest at the end of the field); bytes after the decoded data
// keep what was there.
void DecodeUserData(_Wifi_Recv_Info& e);

class WifiStaControl {
 public:
  explicit WifiStaControl(Cfg* cfg);
  WifiStaControl(const WifiStaControl&) = delete;
  WifiStaControl& operator=(const WifiStaControl&) = delete;

  Cfg* config;
  // Link-quality model; CorvelInit replaces the defaults with the record's.
  double qualityLogGain = -40.0;
  double qualityRssiGain = -80.0;
  double qualityOffset = 0.7;
  double parentBonus = 0.12;
  double levelPenalty = 0.1;

  // ---- the current parent (parentBssid / parentSsid), under a leaf lock
  struct Parent {
    unsigned char bssid[6];
    char ssid[32];
  };
  Parent parent() const;  // snapshot of both
  void parentBssid(unsigned char out[6]) const;
  void parentSsid(char out[32]) const;  // 32 bytes, NUL-padded
  // Both fields are copied whole (6 and 32 bytes); taking them as array
  // references keeps a shorter buffer, a string literal say, out by type.
  void SetParent(const unsigned char (&bssid)[6], const char (&ssid32)[32]);
  void ClearParentBssid();  // parentSsid keeps its value
  bool HasParent() const;   // parentBssid not all zero
  // Kind of the last paired-table entry with this MAC; Camera when none.
  DeviceKind KindOf(const unsigned char mac[6]) const;

  // A node heard in a scan, parsed once for the rating: its entry with the
  // payload decoded and the values the score is made of.
  struct Candidate {
    _Wifi_Recv_Info entry;
    int signal = 0;    // dBm
    int level = 0;     // advertised hop level
    int relation = 0;  // path quality in percent it is rated with
    DeviceKind kind = DeviceKind::Camera;
    bool eligible = true;  // false: scores 0 whatever it advertises
  };
  // A router is rated as if it advertised this relation.
  static constexpr int kRouterScanRelation = 100;
  Candidate ParseCandidate(const _Wifi_Recv_Info& heard) const;
  // Score of a candidate (0 when it is no parent), before the ignore list.
  double Score(const Candidate& c, bool isParent) const;

  // Best-rated entry of a scan on `channel` (score at kScoreOffset); all zero
  // when nothing rated above 0. Nodes on the ignore list score 0; when
  // leftOut is given, their number is added to it.
  _Wifi_Recv_Info Scanning(int channel, int* leftOut = nullptr);
  // Entry 0 of a scan for the current parent, userData decoded; all zero
  // when there is no parent.
  _Wifi_Recv_Info ScanningFather();
  // Path quality through a node heard at rssi dBm advertising rela percent.
  double CalcRela(int rssi, double rela) const;
  // Relation a camera advertises through a parent entry (userData decoded):
  // 0 when its rela byte or its signal is 0, else CalcRela of both.
  double RelationThrough(const _Wifi_Recv_Info& parent) const;

  // Nodes whose key check failed, left out of the rating for a while.
  IgnoreList ignored;

  // Joins the target (userData decoded). 0 linked; -1 passphrase rejected
  // (the target then goes on the ignore list);
  // otherwise the last Velmo_Check_StaLinkStatus result. Takes Global.lock
  // for its whole run: the caller must not hold it.
  int Connect(_Wifi_Recv_Info& target);
  // Clears the station bit, leaves the parent, stops the own access point.
  void DisConnect();

 private:
  mutable std::mutex parentLock_;
  unsigned char parentBssid_[6] = {};
  char parentSsid_[32] = {};
};
