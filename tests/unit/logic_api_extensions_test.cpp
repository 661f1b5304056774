// The version, result-code texts and log sink of the exported API.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "core/logger.h"
#include "corvel.h"

namespace {

TEST(ApiExtensions, VersionMatchesTheHeader) {
  char want[32];
  std::snprintf(want, sizeof want, "%d.%d.%d", CORVEL_VERSION_MAJOR, CORVEL_VERSION_MINOR,
                CORVEL_VERSION_PATCH);
  EXPECT_STREQ(CorvelVersion(), want);
}

TEST(ApiExtensions, EveryResultCodeHasItsOwnText) {
  const int codes[] = {CORVEL_OK,
                       CORVEL_FAIL,
                       CORVEL_TABLE_FULL,
                       CORVEL_E_NOT_INITIALISED,
                       CORVEL_E_INVALID_ARG,
                       CORVEL_E_WIFI_INIT,
                       CORVEL_E_CHANNEL,
                       CORVEL_E_SAVE,
                       CORVEL_E_BUSY,
                       CORVEL_E_INTERNAL,
                       CORVEL_E_KEY_REFUSED};
  // Each listed code must give non-null text that differs from the text for -9999, and the set
  // must end with 11 members, so no two codes share a text.
  const std::string unknown = CorvelStrError(-9999);
  std::set<std::string> texts;
  for (int code : codes) {
    const char* text = CorvelStrError(code);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(unknown, text) << code;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), sizeof codes / sizeof codes[0]);
  // Code 1 is not in the list, so it must get the same text as -9999.
  EXPECT_EQ(std::string(CorvelStrError(1)), unknown);
}

// Only Error-level lines with exactly this text are counted, so logging from anywhere else leaves
// the count alone. user points at the test's int.
void CountingSink(int level, const char* text, void* user) {
  if (level == libkem::Error && std::string(text) == "through the exported sink")
    ++*static_cast<int*>(user);
}

TEST(ApiExtensions, LogSinkIsInstalledAndRemovedThroughTheApi) {
  // The logger is reset before and after so that a sink pointing at a local never outlives this
  // test.
  libkem::Logger::GetInstance().ResetForTest();
  int count = 0;
  EXPECT_EQ(CorvelSetLogSink(&CountingSink, &count), CORVEL_OK);
  KLOG(libkem::Error, "through the exported sink");
  EXPECT_EQ(CorvelSetLogSink(nullptr, nullptr), CORVEL_OK);
  KLOG(libkem::Error, "through the exported sink");
  // The second line is logged after the sink was removed with nullptr, so only the first one is
  // counted.
  EXPECT_EQ(count, 1);
  libkem::Logger::GetInstance().ResetForTest();
}

}  // namespace
