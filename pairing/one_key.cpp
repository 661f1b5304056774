// One-key pairing: devices of one kit learn each other's MACs without a
// network. Each moves its access point to channel 36 (where the pairing scan
// listens), puts its encrypted one-key record into its beacons, listens to
// the records around it for a number of passes, adds every foreign device it
// hears to the paired-device table, and moves its access point back.
//
// One run at a time (a second call meanwhile returns CORVEL_E_BUSY), and
// never at once with the station joining a parent (Global.operationLock).
// Global.lock is taken only to read repeaterApConfig and around the payload
// insertion, so queries answer while the run listens. A failed save of the table ends the run at
// once with CORVEL_E_SAVE; the access point is still moved back then, because a node left on
// channel 36 with the pairing record in its beacons is off its own network until something else
// reconfigures it.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "core/names.h"
#include "core/global.h"
#include "core/cfg.h"
#include "core/node_state.h"
#include "core/logger.h"
#include "core/records.h"
#include "core/reentry.h"
#include "pairing/base64.h"
#include "pairing/one_key.h"
#include "pairing/pri_data.h"
#include "pairing/wifi_ap_control.h"
#include "platform/seam.h"

namespace {

constexpr int kPairingChannel = 36;
constexpr int kHiddenWhileLinked = 2;
constexpr int kScanEntries = 14;  // the platform fills the first 8
constexpr size_t kDecodedSize = 256;

// Set by WifiOneKeyPairing, cleared only by WifiStopOneKeyPairing; read once
// per listening pass.
std::atomic<uint8_t> oneKeyActive{0};
// Set for the whole of a run.
std::atomic<bool> oneKeyRunning{false};

struct Tally {
  int added = 0;  // devices newly paired
  int known = 0;  // sightings of devices already in the table
  int Result() const { return added > 0 ? added : (known > 0 ? 0 : -1); }
};

// Writes ap with the given channel and hidden value (special 0).
void WriteAp(const ApConfig& ap, int channel, int hidden) {
  char ssid[33] = {}, pass[33] = {};
  std::memcpy(ssid, ap.ssid, sizeof ap.ssid);
  std::memcpy(pass, ap.passphrase, sizeof ap.passphrase);
  Velmo_Set_ApSsid(ssid, pass, channel, 0, ap.htCapab, ap.openNetwork, hidden);
}

void MoveToPairingChannel(const OneKeyParts& sys, const ApConfig& start) {
  if (Velmo_Check_StaLinkStatus() == 0) {
    sys.disconnectStation();
    corvel::sys::SleepMs(3000);
  }
  if (Velmo_Check_Ap() == 0) {
    Velmo_ApMode_Stop();
    corvel::sys::SleepMs(1000);
  }
  WriteAp(start, kPairingChannel, 0);
  corvel::sys::SleepMs(1000);
  if (Velmo_Check_Ap() != 0) {
    Velmo_ApMode_Start();
    system_cmd("iwpriv p2p0 common ipc_reset");
  }
}

// Back to the settings found at the start; the name stays hidden while the
// station is linked.
void RestoreAccessPoint(const ApConfig& start) {
  if (Velmo_Check_Ap() == 0) Velmo_ApMode_Stop();
  const int hidden = Velmo_Check_StaLinkStatus() == 0 ? kHiddenWhileLinked : 0;
  WriteAp(start, start.channel, hidden);
  Global::GetInstance().linkReady = 1;
  corvel::sys::SleepMs(1000);
  if (Velmo_Check_Ap() != 0) Velmo_ApMode_Start();
  system_cmd("iwpriv p2p0 common ipc_reset");
}

// One listening pass: every record that decrypts under the kit's key and
// names another device goes to the table. May throw the save error.
void ListenPass(const OneKeyParts& sys, const unsigned char own[6], Tally& tally) {
  Global& g = Global::GetInstance();
  _Wifi_Recv_Info heard[kScanEntries];
  std::memset(heard, 0, sizeof heard);
  Velmo_Get_UserData(heard);
  for (const _Wifi_Recv_Info& e : heard) {
    int produced = 0;
    const std::string bytes = base64::Decode(
        e.userData, static_cast<int>(strnlen(e.userData, sizeof e.userData)), produced);
    unsigned char record[kDecodedSize] = {};
    std::memcpy(record, bytes.data(), bytes.size() < kDecodedSize ? bytes.size() : kDecodedSize);
    unsigned char mac[6];
    uint8_t mode = 0;
    if (!ParseOneKeyRecord(record, g.pairKey, mac, &mode)) continue;
    if (std::memcmp(mac, own, sizeof mac) == 0) continue;
    if (!IsNetworkKind(mode)) {
      KLOG(libkem::Warning, "one-key record of %02X:%02X:%02X:%02X:%02X:%02X dropped: mode %d",
           mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], mode);
      continue;
    }

    WifiCfg entry;
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.mac, mac, sizeof mac);
    entry.kind = mode;
    const int r = sys.config.Update_Cfg(entry);
    if (r == 0) {
      KLOG(libkem::Info, "get_mac:%02X:%02X:%02X:%02X:%02X:%02X,wifimode:%d\n", mac[0], mac[1],
           mac[2], mac[3], mac[4], mac[5], mode);
      ++tally.added;
      // The application keeps its list of devices from this callback, as
      // for a device registered from its announcement.
      if (sys.node.pairedCb) sys.node.pairedCb();
    } else if (r == -1) {
      ++tally.known;
      KLOG(libkem::Info, "mac:%02X:%02X:%02X:%02X:%02X:%02X in mac_tab\n", mac[0], mac[1], mac[2],
           mac[3], mac[4], mac[5]);
    }
    KLOG(libkem::Info, "Pairing num:%d\n", tally.added);
  }
  corvel::sys::SleepMs(1000);
}

int OneKeyPairing(const OneKeyParts& sys, int passes) {
  Global& g = Global::GetInstance();
  KLOG(libkem::Info, "Insert wifi pri data;level=%d,rela=%d", 0, 0);
  oneKeyActive = 1;

  unsigned char own[6];
  sys.ap.GetMacAddr(own);
  KLOG(libkem::Info, "MAC self:%02X:%02X:%02X:%02X:%02X:%02X\n", own[0], own[1], own[2], own[3],
       own[4], own[5]);

  std::unique_lock<std::mutex> operation(g.operationLock);
  corvel::MarkScope mark(corvel::kMarkOperation);
  const auto record = BuildOneKeyRecord(CopyRepeaterApConfig(), own, g.rootMode ? 1 : 0, g.pairKey);
  const std::string text = base64::Encode(record.data(), static_cast<int>(record.size()));

  ApConfig start;
  std::memset(&start, 0, sizeof start);
  ReadApSettings(&start);
  const bool move = start.channel != kPairingChannel;
  if (move) MoveToPairingChannel(sys, start);

  corvel::sys::SleepMs(2000);
  Velmo_Insert_UserData(kApIfName, text.c_str());
  corvel::sys::SleepMs(1000);

  Tally tally;
  try {
    for (int done = 0; oneKeyActive && done < passes; ++done) ListenPass(sys, own, tally);
  } catch (...) {
    if (move) RestoreAccessPoint(start);
    throw;
  }
  if (move) RestoreAccessPoint(start);

  // Advertising as a root does not change what apControl holds.
  if (Velmo_Detect_Ethtool(kWiredIfName) == 0) {
    std::lock_guard<std::mutex> guard(g.lock);
    sys.ap.SetPriData(1, 0, 1.0);
  }
  const bool empty = sys.config.Count() == 0;
  operation.unlock();
  if (empty) sys.node.apIpCb(kApIfName);
  return tally.Result();
}

}  // namespace

int RunOneKeyPairing(const OneKeyParts& parts, int passes) {
  if (oneKeyRunning.exchange(true)) return CORVEL_E_BUSY;
  struct Done {
    ~Done() { oneKeyRunning = false; }
  } done;
  return OneKeyPairing(parts, passes);
}

void StopOneKeyPairing() { oneKeyActive = 0; }
