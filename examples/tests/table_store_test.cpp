/*
 * Tests TableStore, which keeps the paired-device table image in one file. After two saves, a load
 * returns the second image whole, the file's mode is 0600, and the directory holds only that file.
 * A file that is missing, empty, of the wrong length or has a count above 14 loads 0 bytes and
 * sets lastError. Saving into a missing directory returns -1 with an error naming it.
 */
#include "common/table_store.h"

#include <corvel.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "temp_dir.h"

namespace corvel_app {
namespace {

// Full-size image filled with fill, with count written little-endian into bytes 4..7 (the count
// word after the address word); image(15, 'x') puts 0x0F, 0, 0, 0 there.
std::vector<char> image(uint32_t count, char fill) {
  std::vector<char> img(CORVEL_CFG_IMAGE_SIZE, fill);
  for (int i = 0; i < 4; ++i) img[4 + i] = static_cast<char>(count >> (8 * i));
  return img;
}

// Names in dir other than "." and ".."; their order is whatever readdir gives.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  return names;
}

TEST(ExampleTableStore, SavedImageComesBackWholeAndPrivate) {
  test::TempDir dir;
  TableStore store(dir.file("paired-devices.bin"));
  const auto first = image(3, 'a');
  const auto second = image(4, 'b');
  ASSERT_EQ(store.save(first.data(), first.size()), CORVEL_CFG_IMAGE_SIZE);
  // The second save must replace the first, not append to it.
  ASSERT_EQ(store.save(second.data(), second.size()), CORVEL_CFG_IMAGE_SIZE);

  std::vector<char> loaded(CORVEL_CFG_IMAGE_SIZE, 0);
  EXPECT_EQ(store.load(loaded.data(), loaded.size()), CORVEL_CFG_IMAGE_SIZE);
  EXPECT_EQ(loaded, second);

  struct stat st {};
  ASSERT_EQ(stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // may hold a router passphrase
  EXPECT_EQ(entries(dir.path()),
            std::vector<std::string>{"paired-devices.bin"});  // no temp file left
}

// A file that is not one whole, plausible image gives an empty table.
TEST(ExampleTableStore, IncompleteOrCorruptFilesAreNotLoaded) {
  struct Case {
    const char* name;
    std::vector<char> bytes;
    bool present;
  };
  const auto whole = image(1, 'x');
  auto longer = whole;
  longer.push_back('x');
  // Every case but "count above 14" has a bad length; that one has the exact size but a count past
  // CORVEL_MAX_DEVICES. "missing" writes no file.
  const std::vector<Case> cases = {
      {"missing", {}, false},
      {"empty", {}, true},
      {"short", std::vector<char>(whole.begin(), whole.begin() + 100), true},
      {"one byte short", std::vector<char>(whole.begin(), whole.end() - 1), true},
      {"one byte long", longer, true},
      {"count above 14", image(15, 'x'), true},
  };
  for (const auto& c : cases) {
    // A new directory per case, so no earlier case's file is seen.
    test::TempDir dir;
    TableStore store(dir.file("t.bin"));
    if (c.present)
      std::ofstream(store.path(), std::ios::binary).write(c.bytes.data(), c.bytes.size());
    std::vector<char> buf(CORVEL_CFG_IMAGE_SIZE, 0);
    EXPECT_EQ(store.load(buf.data(), buf.size()), 0) << c.name;
    EXPECT_FALSE(store.lastError().empty()) << c.name;
  }
}

TEST(ExampleTableStore, SaveIntoAMissingDirectoryFails) {
  test::TempDir dir;
  // "gone" is never created, so the save cannot open its file.
  TableStore store(dir.file("gone/t.bin"));
  const auto img = image(0, 0);
  EXPECT_EQ(store.save(img.data(), img.size()), -1);
  EXPECT_NE(store.lastError().find("gone"), std::string::npos);
}

}  // namespace
}  // namespace corvel_app
