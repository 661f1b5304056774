// Process-wide link state: the settings copied from the init record, the
// access-point settings, the pairing key, the link status word and the lock
// that guards the shared updates.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/names.h"
#include "corvel.h"

// Bits of Global::linkStatus (and of GetLinkStatus).
constexpr uint32_t kLinkWired = 0x0001u;    // the wired port has a link
constexpr uint32_t kLinkStation = 0x0010u;  // the station is linked to its parent

class Global {
 public:
  // The singleton; the first call (which may come before CorvelInit, e.g.
  // from GetLinkStatus) constructs it with the defaults below.
  static Global& GetInstance();

  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

  // Lock order: NodeState::configLock, then operationLock, then this lock,
  // then the platform mutex. This lock guards data only (the paired table's
  // callers, the payload fields, apConfig/repeaterApConfig): it is never held
  // across a sleep, a link wait, a daemon restart or an application callback,
  // so a query that takes it answers at once.
  std::mutex lock;
  // Serialises the long radio operations of one node (the station joining a
  // parent, one-key pairing) and lets the recorder loop skip its access-point
  // check while one runs. No query takes it.
  std::mutex operationLock;

  std::string apIfName = kApIfName;
  uint8_t fwDebug = 0, rootMode = 0, isConnectRepeater = 0, txPowerCtrl = 0, noBroadcast = 0,
          ethBridge = 1;
  int32_t reselectLimit = 0, disconnectLimit = 0, maxLevel = 4, logLevel = 4;
  std::string logFilePath;
  // kLinkStation and kLinkWired.
  std::atomic<uint32_t> linkStatus{0};
  uint8_t payloadEncrypted = 1;
  // AES-128 key of the beacon payload and one-key pairing; defaults to the
  // kit's built-in key (CORVEL_KIT_PAIR_KEY), replaced by CorvelInit.
  unsigned char pairKey[16];
  std::atomic<int32_t> checkPeriod{5};
  char koPath[64] = {}, confPath[64] = {};
  std::atomic<uint8_t> linkReady{1};
  // Plain records: writers and readers on different threads hold lock (or
  // NodeState::configLock) consistently.
  ApConfig apConfig{}, repeaterApConfig{};
  int32_t announcePeriod = 5;
  std::atomic<int32_t> connectFailures{0};
  uint8_t ethDetect = 0, repeater5g = 0, noRepeat = 0;

  // Restores every field to its default (unit tests only; the caller makes
  // sure no other thread uses the object meanwhile).
  void ResetForTest();

 private:
  Global();
};

// Copies of the two shared access-point records, taken under Global.lock.
// Never call these while holding Global.lock; inside a Global.lock section
// (Connect, one-key pairing) use the fields directly.
ApConfig CopyApConfig();
void StoreApConfig(const ApConfig& c);
ApConfig CopyRepeaterApConfig();
void StoreRepeaterApConfig(const ApConfig& c);
