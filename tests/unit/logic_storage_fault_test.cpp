// The application's storage failing: a save callback that fails, for every
// exported function that saves the table, and a load callback that returns
// garbage at start. Each ends in its documented result with every lock
// released (the next call works), no descriptor left open and the stored
// image as it was.
#include <dirent.h>

#include <algorithm>
#include <functional>

#include "pairing/pri_data.h"
#include "tests/unit/logic_installed_fixture.h"

namespace logic_test {
namespace {

// The application's storage: a failing save leaves the stored image alone.
std::vector<unsigned char>& Kept() {
  // The stored image lives for the whole process, shared by the save and load callbacks; SetUp and
  // Install clear it so no test or table row sees another's image.
  static std::vector<unsigned char> image;
  return image;
}
bool& SaveFails() {
  static bool fails = false;
  return fails;
}
// When SaveFails() is set it returns -1 before touching Kept(), so a failed save leaves the
// previous image byte for byte.
extern "C" int KeepingSaveC(char* buf, unsigned len) {
  if (SaveFails()) return -1;
  Kept().assign(buf, buf + len);
  return static_cast<int>(len);
}
// Loads only when the stored size matches the requested length exactly; after Kept().clear() it
// returns 0, so a freshly built LinkSys starts from nothing.
extern "C" int KeptLoadC(char* buf, unsigned len) {
  if (Kept().size() != len) return 0;
  std::memcpy(buf, Kept().data(), len);
  return static_cast<int>(len);
}

// Skips "." and ".."; the descriptor opendir holds is counted too, but equally in every count, so
// before/after comparisons still match.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class StorageFaultTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    SaveFails() = false;
    Kept().clear();
  }
  void TearDown() override {
    SaveFails() = false;
    LogicTest::TearDown();
  }
  // A LinkSys on the fake chip with an empty store and table, its table
  // saved to Kept(), installed as the process's instance.
  void Install() {
    // Cleared before construction so KeptLoadC finds no image and the new table starts empty.
    Kept().clear();
    sys_.reset();
    LinkSys::ResetInstanceForTest();
    sys_ = std::make_unique<LinkSys>(KeepingSaveC, KeptLoadC, SetIpC, ApIpC, PairedC, EventC);
    sys_->listenersEnabled = false;
    sys_->netStructPath = dir_.path() + "/netstruct.txt";
    LinkSys::SetInstanceForTest(sys_.get());
  }
  static bool LocksFree(LinkSys& sys) {
    Global& g = Global::GetInstance();
    // Both the instance's own configLock and the two locks on the Global singleton must be free.
    return FreeForOthers(sys.configLock) && FreeForOthers(g.operationLock) && FreeForOthers(g.lock);
  }
  std::unique_ptr<LinkSys> sys_;
};

TEST_F(StorageFaultTest, FailedSaveGivesSaveErrorAndLeavesNothingHeld) {
  // A scan entry from kCamC carrying a one-key record, with the AP up, lets pairing accept a
  // device and save the table.
  const auto heardDevice = [] {
    const auto rec = BuildOneKeyRecord(Ap("Other", 36, "otherpass1"), kCamC.data(), 0,
                                       Global::GetInstance().pairKey);
    fake::chip().userDataDefault = {fake::ScanEntry(kCamC, "", 36, -40, rec.data(), rec.size())};
    fake::chip().apUp = true;
    return WifiOneKeyPairing(5);
  };
  const auto joinRouter = [] {
    // The fake router's SSID matches the config below, so the update reaches its save.
    fake::chip().routerSsid = "HomeNet";
    fake::chip().routerBssidText = "02:dd:00:00:00:04";
    fake::chip().routerChannel = 6;
    StaConfig sta{};
    std::strcpy(sta.ssid, "HomeNet");
    std::strcpy(sta.passphrase, "homepass1");
    std::memcpy(sta.bssid, kRouter.data(), 6);
    return UpdateStaConfig(&sta);
  };
  const struct {
    const char* operation;
    std::function<int()> run;
  } rows[] = {
      {"WifiDelMacArray", [] { return WifiDelMacArray(0); }},
      {"WifiDelMac2MacArray",
       [] {
         fake::Mac mac = kCamB;
         return WifiDelMac2MacArray(mac.data());
       }},
      {"UpdateCustomMacDb",
       [] {
         // An 84-byte entry: the device MAC in the first 6 bytes, the rest zero.
         unsigned char macs[84] = {};
         std::memcpy(macs, kCamC.data(), 6);
         return UpdateCustomMacDb(macs);
       }},
      {"UpdateStaConfig", joinRouter},
      {"WifiOneKeyPairing", heardDevice},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.operation);
    Install();
    unsigned char camB[84] = {};
    std::memcpy(camB, kCamB.data(), 6);
    // Each row first saves one entry (kCamB) successfully, so the failure below must preserve a
    // non-empty image.
    ASSERT_EQ(UpdateCustomMacDb(camB), CORVEL_OK);
    const std::vector<unsigned char> before = Kept();
    const size_t fds = OpenDescriptors();

    SaveFails() = true;
    EXPECT_EQ(r.run(), CORVEL_E_SAVE);
    // Cleared at once so the checks below and the follow-up update can save again.
    SaveFails() = false;

    EXPECT_TRUE(Logged("[corvel]save_cb error"));
    EXPECT_TRUE(LocksFree(*sys_)) << "a lock is still held";
    EXPECT_EQ(OpenDescriptors(), fds) << "descriptor left open";
    EXPECT_EQ(Kept(), before) << "the stored image changed";
    // The next change works and is stored.
    unsigned char next[84] = {};
    // kRouter differs from kCamB, so a stored change must alter Kept().
    std::memcpy(next, kRouter.data(), 6);
    EXPECT_EQ(UpdateCustomMacDb(next), CORVEL_OK);
    EXPECT_NE(Kept(), before);
  }
}

TEST_F(StorageFaultTest, GarbageFromLoadStartsAnEmptyTable) {
  std::vector<unsigned char> random(CORVEL_CFG_IMAGE_SIZE);
  unsigned seed = 12345;
  for (unsigned char& b : random)
    b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16);
  std::vector<unsigned char> count15(CORVEL_CFG_IMAGE_SIZE, 0);
  count15[4] = 15;
  std::vector<unsigned char> countHuge(CORVEL_CFG_IMAGE_SIZE, 0xFF);
  const struct {
    const char* name;
    std::vector<unsigned char> image;
    int result;  // what the load callback returns
  } rows[] = {
      {"failure (-1)", random, -1},
      {"nothing (0)", random, 0},
      {"one byte short", random, CORVEL_CFG_IMAGE_SIZE - 1},
      {"more than asked for", random, 100000},
      {"count 15", count15, CORVEL_CFG_IMAGE_SIZE},
      {"count 0xFFFFFFFF", countHuge, CORVEL_CFG_IMAGE_SIZE},
      {"random bytes", random, CORVEL_CFG_IMAGE_SIZE},
  };
  // Loader::Load is passed as a plain function pointer and cannot capture, so each row's data
  // reaches it through these statics.
  static const std::vector<unsigned char>* image;
  static int result;
  struct Loader {
    static int Load(char* buf, unsigned len) {
      // It copies at most the buffer's length, yet returns the row's result regardless, so rows
      // like 100000 report more than was copied.
      std::memcpy(buf, image->data(), std::min<size_t>(len, image->size()));
      return result;
    }
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    image = &r.image;
    result = r.result;
    Kept() = r.image;
    const size_t fds = OpenDescriptors();
    LinkSys::ResetInstanceForTest();
    auto sys =
        std::make_unique<LinkSys>(KeepingSaveC, Loader::Load, SetIpC, ApIpC, PairedC, EventC);
    sys->listenersEnabled = false;
    LinkSys::SetInstanceForTest(sys.get());

    unsigned char macs[84];
    EXPECT_EQ(WifiGetMacArray(macs), 0) << "garbage taken for devices";
    EXPECT_EQ(Kept(), r.image) << "the stored image was overwritten at load";
    EXPECT_EQ(OpenDescriptors(), fds) << "descriptor left open";
    EXPECT_TRUE(LocksFree(*sys));
    // The table works: a change is stored as a valid image of one entry.
    unsigned char one[84] = {};
    std::memcpy(one, kCamB.data(), 6);
    EXPECT_EQ(UpdateCustomMacDb(one), CORVEL_OK);
    EXPECT_EQ(WifiGetMacArray(macs), 1);
    ASSERT_EQ(Kept().size(), size_t(CORVEL_CFG_IMAGE_SIZE));
    EXPECT_EQ(Kept()[4], 1);
    // Clearing the installed instance here, before sys is destroyed at the end of the iteration,
    // keeps it from pointing at a freed LinkSys.
    LinkSys::ResetInstanceForTest();
  }
}

}  // namespace
}  // namespace logic_test
