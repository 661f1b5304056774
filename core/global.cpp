/*
 * Holds the process-wide Global singleton, its default values and a per-thread mark counter, and
 * copies the two access-point records in and out under Global.lock.
 */
#include "core/global.h"

#include <cstring>

#include "core/reentry.h"
#include "corvel/kit_settings.h"

namespace {
constexpr unsigned char kDefaultPairKey[16] = CORVEL_KIT_PAIR_KEY_INIT;
}  // namespace

namespace corvel {
unsigned& ThreadMarks() {
  // There is one counter per thread, zero when the thread starts; callers change it through the
  // returned reference.
  thread_local unsigned marks = 0;
  return marks;
}
}  // namespace corvel

Global& Global::GetInstance() {
  // As a function-local static, the instance is built on the first call, and C++11 makes that
  // initialisation thread-safe.
  static Global instance;
  return instance;
}

// Only pairKey needs code here; every other field takes its default from its member initializer.
Global::Global() { std::memcpy(pairKey, kDefaultPairKey, sizeof pairKey); }

// Repeats the member initializers field by field, so a default changed in the header must also be
// changed here.
void Global::ResetForTest() {
  apIfName = kApIfName;
  fwDebug = rootMode = isConnectRepeater = txPowerCtrl = noBroadcast = 0;
  ethBridge = 1;
  reselectLimit = disconnectLimit = 0;
  maxLevel = logLevel = 4;
  logFilePath.clear();
  linkStatus = 0;
  payloadEncrypted = 1;
  std::memcpy(pairKey, kDefaultPairKey, sizeof pairKey);
  checkPeriod = 5;
  std::memset(koPath, 0, sizeof koPath);
  std::memset(confPath, 0, sizeof confPath);
  linkReady = 1;
  apConfig = ApConfig{};
  repeaterApConfig = ApConfig{};
  announcePeriod = 5;
  connectFailures = 0;
  ethDetect = repeater5g = noRepeat = 0;
}

namespace {

// One of the two shared access-point records, read or written under Global.lock.
ApConfig Copy(ApConfig Global::*record) {
  Global& g = Global::GetInstance();
  std::lock_guard<std::mutex> guard(g.lock);
  // The record is copied while the lock is held, so the caller gets a consistent snapshot.
  return g.*record;
}

void Store(ApConfig Global::*record, const ApConfig& c) {
  Global& g = Global::GetInstance();
  std::lock_guard<std::mutex> guard(g.lock);
  g.*record = c;
}

}  // namespace

ApConfig CopyApConfig() { return Copy(&Global::apConfig); }
void StoreApConfig(const ApConfig& c) { Store(&Global::apConfig, c); }
ApConfig CopyRepeaterApConfig() { return Copy(&Global::repeaterApConfig); }
void StoreRepeaterApConfig(const ApConfig& c) { Store(&Global::repeaterApConfig, c); }
