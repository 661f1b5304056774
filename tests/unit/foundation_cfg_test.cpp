/*
 * Tests Cfg, a table of WifiCfg entries that is persisted through save and load callbacks as a
 * 1128-byte image. The image holds a 4-byte address word, a 4-byte count and 14 slots of 80 bytes:
 * 8 + 14*80 = 1128. Store provides the callbacks and records what each save wrote. RawImage,
 * SlotMac and U32At build and read images without the library's codec, so layout errors cannot
 * cancel out. The tests cover capacity, refused entries, compaction, when the address word is
 * kept, load validation, saves that fail and concurrent saves. SetUp and TearDown reset the Global
 * and Logger singletons so noBroadcast and logging don't carry over between tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/cfg.h"
#include "core/global.h"
#include "core/logger.h"
#include "core/records.h"
#include "foundation_test_util.h"

namespace {

using Mac = std::array<unsigned char, 6>;
using Image = std::vector<unsigned char>;

// Only the first bytes usually vary, so the last three take defaults.
Mac M(unsigned char a, unsigned char b, unsigned char c, unsigned char d = 0x44,
      unsigned char e = 0x55, unsigned char f = 0x66) {
  return {a, b, c, d, e, f};
}

WifiCfg Entry(const Mac& mac, int32_t kind = 0) {
  WifiCfg e{};
  std::memcpy(e.mac, mac.data(), 6);
  e.kind = kind;
  return e;
}

// Reads little-endian. The top byte is cast first because it would otherwise be promoted to int,
// and a value of 0x80 or more shifted by 24 would not fit.
uint32_t U32At(const Image& img, size_t off) {
  return img[off] | (img[off + 1] << 8) | (img[off + 2] << 16) |
         (static_cast<uint32_t>(img[off + 3]) << 24);
}

void PutU32(Image& img, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    img[off + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// Raw image bytes, written here without the library's codec.
Image RawImage(uint32_t addr, const std::vector<WifiCfg>& entries, uint32_t count) {
  // Slot layout: ssid at 0, passphrase at 32, mac at 64, channel at 72, kind at 76, with bytes
  // 70-71 left zero. The count is a separate argument, so a test can plant a count that disagrees
  // with the entries. Entries past 14 are dropped.
  Image img(1128, 0);
  PutU32(img, 0, addr);
  PutU32(img, 4, count);
  for (size_t i = 0; i < entries.size() && i < 14; ++i) {
    unsigned char* p = img.data() + 8 + i * 80;
    std::memcpy(p, entries[i].ssid, 32);
    std::memcpy(p + 32, entries[i].passphrase, 32);
    std::memcpy(p + 64, entries[i].mac, 6);
    PutU32(img, 8 + i * 80 + 72, static_cast<uint32_t>(entries[i].channel));
    PutU32(img, 8 + i * 80 + 76, static_cast<uint32_t>(entries[i].kind));
  }
  return img;
}

Mac SlotMac(const Image& img, size_t slot) {
  Mac m;
  std::memcpy(m.data(), img.data() + 8 + slot * 80 + 64, 6);
  return m;
}

// The application's storage: what was saved, how often, and what to answer.
struct Store {
  // loadResult and saveResult default to the full image size, 1128, which the tests treat as
  // success. A shorter value stands for a partial read or write.
  Image saved;
  Image toLoad;
  int loadResult = 1128;
  int saveResult = 1128;
  int saves = 0;
  // Counts the save calls in progress. A second caller entering while it is nonzero sets
  // overlapped, and the yield widens that window.
  std::atomic<int> inside{0};
  bool overlapped = false;

  Cfg::IoFn SaveFn() {
    return [this](char* buf, unsigned len) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();
      saved.assign(buf, buf + len);
      ++saves;
      inside.fetch_sub(1);
      return saveResult;
    };
  }
  Cfg::IoFn LoadFn() {
    return [this](char* buf, unsigned len) {
      // Copies at most len bytes. An empty toLoad leaves the buffer as given, so only the returned
      // count tells the library what happened.
      if (!toLoad.empty()) std::memcpy(buf, toLoad.data(), std::min<size_t>(len, toLoad.size()));
      return loadResult;
    };
  }
};

class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Global::GetInstance().ResetForTest();
    libkem::Logger::GetInstance().ResetForTest();
  }
  void TearDown() override {
    libkem::Logger::GetInstance().ResetForTest();
    Global::GetInstance().ResetForTest();
  }
  Store store;
};

TEST_F(CfgTest, FifteenthMacIsRefusedAndTheSavedImageStays) {
  Cfg cfg(store.SaveFn(), store.LoadFn());
  // Fourteen entries fill every slot, and each successful add saves once.
  for (unsigned char i = 1; i <= 14; ++i) ASSERT_EQ(cfg.Update_Cfg(Entry(M(0x02, 0, i))), 0);
  EXPECT_EQ(store.saves, 14);
  const Image before = store.saved;
  EXPECT_EQ(U32At(before, 4), 14u);
  // The 15th add returns -2, distinct from the -1 for refused entries, and no save happens.
  EXPECT_EQ(cfg.Update_Cfg(Entry(M(0x02, 0, 15))), -2);
  EXPECT_EQ(store.saves, 14);
  EXPECT_EQ(store.saved, before);
  EXPECT_EQ(cfg.Count(), 14u);
}

TEST_F(CfgTest, RefusedEntriesAreNotSaved) {
  Cfg cfg(store.SaveFn(), store.LoadFn());
  ASSERT_EQ(cfg.Update_Cfg(Entry(M(0x00, 0x11, 0x22, 0x33, 0x44, 0x55))),
            0);  // valid: bytes 1-2 non-zero
  const struct {
    Mac mac;
    int32_t kind;
  } refused[] = {
      {M(0x00, 0x11, 0x22, 0x33, 0x44, 0x55), 1},  // present; a second registration changes nothing
      {M(0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC), 0},  // not valid
      {M(0x00, 0x00, 0x00, 0x00, 0x00, 0x00), 0},
  };
  // All three are refused with -1: a MAC already present (even with a new kind), and MACs whose
  // bytes 1 and 2 are zero. The kind stays 0, so the first registration is kept.
  for (const auto& r : refused) EXPECT_EQ(cfg.Update_Cfg(Entry(r.mac, r.kind)), -1);
  EXPECT_EQ(store.saves, 1);
  ASSERT_EQ(cfg.Entries().size(), 1u);
  EXPECT_EQ(cfg.Entries()[0].kind, 0);
}

TEST_F(CfgTest, DeletingTheMiddleEntryCompactsAndClearsTheAddressWord) {
  store.toLoad = RawImage(
      0xC0A80101u,
      {Entry(M(0x00, 0x11, 0x22, 0x33, 0x44, 0x55)), Entry(M(0xA0, 1, 2)), Entry(M(0xB0, 1, 2), 1)},
      3);
  Cfg cfg(store.SaveFn(), store.LoadFn());
  ASSERT_EQ(cfg.Count(), 3u);
  const Mac middle = M(0xA0, 1, 2);
  // Deleting slot 1 moves the last entry up into it, zeroes the freed slot, writes count 2 and
  // clears the address word to 0.
  EXPECT_EQ(cfg.DelMac2MacArray(middle.data()), 0);
  ASSERT_EQ(store.saved.size(), 1128u);
  EXPECT_EQ(U32At(store.saved, 0), 0u);
  EXPECT_EQ(U32At(store.saved, 4), 2u);
  EXPECT_EQ(SlotMac(store.saved, 0), M(0x00, 0x11, 0x22, 0x33, 0x44, 0x55));
  EXPECT_EQ(SlotMac(store.saved, 1), M(0xB0, 1, 2));
  EXPECT_EQ(U32At(store.saved, 8 + 80 + 76), 1u) << "the moved entry keeps its kind";
  EXPECT_EQ(Image(store.saved.begin() + 8 + 2 * 80, store.saved.begin() + 8 + 3 * 80),
            Image(80, 0));
  EXPECT_EQ(cfg.DelMac2MacArray(middle.data()), -1) << "already gone";
}

TEST_F(CfgTest, AddressWordIsKeptByAdditions) {
  store.toLoad = RawImage(0x12345678u, {Entry(M(0xA0, 1, 2))}, 1);
  Cfg cfg(store.SaveFn(), store.LoadFn());
  ASSERT_EQ(cfg.Update_Cfg(Entry(M(0xA1, 1, 2))), 0);
  EXPECT_EQ(U32At(store.saved, 0), 0x12345678u);
  // Comparing the whole image proves that an add writes exactly the layout RawImage produces and
  // keeps the loaded address word.
  EXPECT_EQ(store.saved, RawImage(0x12345678u, {Entry(M(0xA0, 1, 2)), Entry(M(0xA1, 1, 2))}, 2));
}

TEST_F(CfgTest, CleanByKindRemovesOnlyThatKind) {
  const std::vector<WifiCfg> entries = {Entry(M(0xA0, 1, 1), 0), Entry(M(0xA1, 1, 1), 1),
                                        Entry(M(0xA2, 1, 1), 2), Entry(M(0xA3, 1, 1), 0)};
  const struct {
    int type;
    std::vector<int32_t> kindsLeft;
  } cases[] = {{1, {1, 2}}, {2, {0, 2, 0}}, {3, {0, 1, 0}}, {0, {0, 1, 2, 0}}, {7, {0, 1, 2, 0}}};
  // Each case uses a fresh Store and table. Type n in 1..3 removes the entries of kind n-1 and
  // keeps the others in order; types 0 and 7 remove nothing. Every call still saves once and
  // clears the address word.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Store s;
    s.toLoad = RawImage(7, entries, 4);
    Cfg cfg(s.SaveFn(), s.LoadFn());
    EXPECT_EQ(cfg.CleanRouteMacAry(c.type), 0);
    EXPECT_EQ(s.saves, 1);
    std::vector<int32_t> kinds;
    for (const auto& e : cfg.Entries()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kindsLeft);
    EXPECT_EQ(U32At(s.saved, 4), c.kindsLeft.size());
    EXPECT_EQ(U32At(s.saved, 0), 0u);
  }
}

TEST_F(CfgTest, ClearAndDeletionsOnAnEmptyTableStillSave) {
  store.toLoad = RawImage(9, {Entry(M(0xA0, 1, 1)), Entry(M(0xA1, 1, 1), 2)}, 2);
  Cfg cfg(store.SaveFn(), store.LoadFn());
  // Clearing saves an all-zero image. Deleting a MAC that is absent returns -1 but still saves,
  // and cleaning an empty table saves too: 3 saves in all.
  EXPECT_EQ(cfg.CleanMacAry(), 0);
  EXPECT_EQ(store.saved, Image(1128, 0));
  const Mac any = M(0xA0, 1, 1);
  EXPECT_EQ(cfg.DelMac2MacArray(any.data()), -1);
  EXPECT_EQ(cfg.CleanRouteMacAry(3), 0);
  EXPECT_EQ(store.saves, 3);
}

TEST_F(CfgTest, MacArrayHonoursNoBroadcast) {
  store.toLoad = RawImage(0, {Entry(M(0xA0, 1, 1)), Entry(M(0xA1, 2, 2))}, 2);
  Cfg cfg(store.SaveFn(), store.LoadFn());
  unsigned char macs[84];
  // Filling with 0xEE first shows that all 84 bytes (14 MACs of 6) are written, with the unused
  // slots zeroed.
  std::memset(macs, 0xEE, sizeof macs);
  EXPECT_EQ(cfg.GetMacAry(macs), 2);
  unsigned char expect[84] = {};
  std::memcpy(expect, M(0xA0, 1, 1).data(), 6);
  std::memcpy(expect + 6, M(0xA1, 2, 2).data(), 6);
  EXPECT_EQ(0, std::memcmp(macs, expect, 84));

  // With noBroadcast set, the count is still 2, but every byte of the array is zero.
  Global::GetInstance().noBroadcast = 1;
  std::memset(macs, 0xEE, sizeof macs);
  EXPECT_EQ(cfg.GetMacAry(macs), 2);
  EXPECT_EQ(0, std::memcmp(macs, Image(84, 0).data(), 84));
}

TEST_F(CfgTest, LoadOutcomes) {
  const Image good = RawImage(5, {Entry(M(0xA0, 1, 1))}, 1);
  Image damaged = good;
  // Count 15 exceeds the 14 slots, and 0xFFFFFFFF would overflow any slot arithmetic. Both must be
  // rejected when loading.
  PutU32(damaged, 4, 15);
  Image huge = good;
  PutU32(huge, 4, 0xFFFFFFFFu);
  const struct {
    const char* name;
    Image image;
    int result;
    bool withLoader;
    uint32_t count;
    bool errorLogged;
  } cases[] = {
      {"whole image", good, 1128, true, 1, false},
      {"short read", good, 100, true, 0, false},
      {"nothing stored", Image(), 0, true, 0, false},
      {"count 15", damaged, 1128, true, 0, true},
      {"count 0xFFFFFFFF", huge, 1128, true, 0, true},
      {"no load callback", good, 1128, false, 0, true},
  };
  // Only a whole image with a count of at most 14 loads. A short read and an empty store give an
  // empty table with no error logged. A bad count, or no load callback at all, gives an empty
  // table and logs an error. The address word survives the next add only when an entry was loaded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    libkem::Logger::GetInstance().ResetForTest();
    corvel_test::TempFile log;
    corvel_test::StderrCapture quiet;
    libkem::Logger::GetInstance().OpenLogFile(log.path().c_str(), libkem::Debug);
    Store s;
    s.toLoad = c.image;
    s.loadResult = c.result;
    Cfg cfg(s.SaveFn(), c.withLoader ? s.LoadFn() : Cfg::IoFn());
    EXPECT_EQ(cfg.Count(), c.count);
    EXPECT_EQ(log.Read().find("[Error]") != std::string::npos, c.errorLogged) << log.Read();
    // The table works normally afterwards, and an empty one saves address 0.
    ASSERT_EQ(cfg.Update_Cfg(Entry(M(0xB0, 1, 1))), 0);
    EXPECT_EQ(U32At(s.saved, 4), c.count + 1);
    EXPECT_EQ(U32At(s.saved, 0), c.count ? 5u : 0u);
  }
}

TEST_F(CfgTest, FailedSaveThrowsAndKeepsTheChange) {
  Cfg cfg(store.SaveFn(), store.LoadFn());
  // One byte short of 1128 counts as a failed save.
  store.saveResult = 1127;
  try {
    cfg.Update_Cfg(Entry(M(0xA0, 1, 1)));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[corvel]save_cb error\n");
  }
  // The exception comes after the table has changed, so the add and the delete both remain in
  // memory.
  EXPECT_EQ(cfg.Count(), 1u);
  const Mac mac = M(0xA0, 1, 1);
  EXPECT_THROW(cfg.DelMac2MacArray(mac.data()), std::runtime_error);
  EXPECT_EQ(cfg.Count(), 0u);
  EXPECT_THROW(cfg.CleanMacAry(), std::runtime_error);

  // A Cfg without a save callback throws on the first change.
  Cfg noSave(Cfg::IoFn(), store.LoadFn());
  EXPECT_THROW(noSave.Update_Cfg(Entry(M(0xA0, 1, 1))), std::runtime_error);
}

TEST_F(CfgTest, ConcurrentChangesNeverOverlap) {
  Cfg cfg(store.SaveFn(), store.LoadFn());
  std::vector<std::thread> threads;
  for (unsigned char t = 0; t < 4; ++t) {
    // The 12 distinct MACs are u 0..3 times i 0..2. All four threads add the same ones, so each is
    // added once and saved once, and the repeats are refused without a save. GetMacAry reads in
    // between the changes.
    threads.emplace_back([&cfg] {
      for (unsigned char i = 0; i < 3; ++i) {
        // Every thread also tries the others' MACs: exactly one add wins.
        for (unsigned char u = 0; u < 4; ++u) cfg.Update_Cfg(Entry(M(0xC0, u, i)));
        unsigned char macs[84];
        cfg.GetMacAry(macs);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(store.overlapped);
  EXPECT_EQ(cfg.Count(), 12u);
  EXPECT_EQ(store.saves, 12);
  EXPECT_EQ(U32At(store.saved, 4), 12u);
}

}  // namespace
