#include "fuzz/fake_kit.h"

#include <cstring>
#include <vector>

#include "core/global.h"
#include "core/logger.h"
#include "tests/unit/fake_chip.h"

namespace fuzz_kit {
namespace {

std::vector<unsigned char>& Stored() {
  static std::vector<unsigned char> image;
  return image;
}

extern "C" int SaveImage(char* buf, unsigned len) {
  Stored().assign(buf, buf + len);
  return static_cast<int>(len);
}
extern "C" int LoadImage(char* buf, unsigned len) {
  if (Stored().size() != len) return 0;
  std::memcpy(buf, Stored().data(), len);
  return static_cast<int>(len);
}

ApConfig KitAp() {
  ApConfig ap{};
  std::memcpy(ap.ssid, "KitNet", 6);
  std::memcpy(ap.passphrase, "kitpass123", 10);
  ap.channel = 6;
  return ap;
}

void FreshWorld() {
  // The clock stays monotonic across inputs, as a real one is, and an hour
  // passes between two inputs so no time window (repeat window, ignore
  // list) carries over.
  const long long now = fake::chip().nowMs;
  fake::Reset();
  fake::chip().nowMs = now + 3600000;
  Global& g = Global::GetInstance();
  g.ResetForTest();
  g.apConfig = KitAp();
  g.repeaterApConfig = KitAp();
  fake::chip().hostapd = KitAp();
}

}  // namespace

LinkSys& Sys() {
  static LinkSys* sys = [] {
    // A sink below every level: the node's lines are formatted nowhere and
    // not echoed to standard error, which the fuzzer keeps for itself.
    libkem::Logger::GetInstance().OpenLogFile("/dev/null", -1);
    FreshWorld();
    auto* s = new LinkSys(
        SaveImage, LoadImage, [](const char*) {}, [](const char*) {}, [] {}, [](int) {});
    s->listenersEnabled = false;
    s->netStructPath = "/dev/null";
    LinkSys::SetInstanceForTest(s);
    return s;
  }();
  return *sys;
}

void Fresh() {
  LinkSys& sys = Sys();
  FreshWorld();
  sys.config.CleanMacAry();
  sys.staControl.ClearParentBssid();
  sys.netPairing = 1;
}

size_t Input::Bytes(void* out, size_t n) {
  const size_t real = n < Left() ? n : Left();
  std::memcpy(out, data_ + pos_, real);
  std::memset(static_cast<unsigned char*>(out) + real, 0, n - real);
  pos_ += real;
  return real;
}

}  // namespace fuzz_kit
