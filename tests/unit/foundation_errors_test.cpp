/*
 * Tests corvel::Guarded, which runs a body and turns its return value or thrown exception into a
 * result, logging each failure behind a given prefix. Known error types map to their own codes,
 * anything else maps to the fallback passed in, and the typed errors carry fixed texts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/logger.h"
#include "corvel.h"
#include "foundation_test_util.h"

namespace {

using corvel_test::TempFile;

// What an exported function's body may end with, and what the boundary makes of it.
struct Row {
  const char* name;
  std::function<int()> body;
  int result;
  const char* logged;  // nullptr: nothing is logged
};

// SaveError and ChannelError keep their own codes. Any other exception, including one that is not
// derived from std::exception, becomes the fallback CORVEL_E_INTERNAL. For bad_alloc only the
// prefix is checked, because the standard leaves its what() text to the implementation.
TEST(Boundary, TurnsEveryEndIntoAResultAndLogsFailures) {
  const Row rows[] = {
      {"value", [] { return 7; }, 7, nullptr},
      {"save", []() -> int { throw corvel::SaveError(); }, CORVEL_E_SAVE,
       "op failed: [corvel]save_cb error\n"},
      {"channel", []() -> int { throw corvel::ChannelError(); }, CORVEL_E_CHANNEL,
       "op failed: set error Channel !!!\n"},
      {"other", []() -> int { throw std::runtime_error("boom"); }, CORVEL_E_INTERNAL,
       "op failed: boom\n"},
      {"alloc", []() -> int { throw std::bad_alloc(); }, CORVEL_E_INTERNAL, "op failed: "},
      {"unknown", []() -> int { throw 42; }, CORVEL_E_INTERNAL, "op failed: unknown error\n"},
  };
  for (const Row& r : rows) {
    TempFile log;
    libkem::Logger& logger = libkem::Logger::GetInstance();
    logger.ResetForTest();
    logger.OpenLogFile(log.path().c_str(), libkem::Debug);
    EXPECT_EQ(corvel::Guarded("op failed", CORVEL_E_INTERNAL, r.body), r.result) << r.name;
    logger.ResetForTest();
    const std::string text = log.Read();
    // When the body returns normally, the log stays empty.
    if (r.logged)
      EXPECT_NE(text.find(r.logged), std::string::npos) << r.name << ": " << text;
    else
      EXPECT_EQ(text, "") << r.name;
  }
}

// For pointer results the second argument is returned only on an exception; a normal return passes
// through even when the fallback is nullptr.
TEST(Boundary, PointerResultsFallBackToTheGivenValue) {
  int value = 0;
  EXPECT_EQ(corvel::Guarded("op", &value, []() -> int* { throw corvel::SaveError(); }), &value);
  EXPECT_EQ(corvel::Guarded("op", nullptr, [&]() -> int* { return &value; }), &value);
}

TEST(Boundary, TypedErrorsKeepTheirFixedTexts) {
  EXPECT_STREQ(corvel::SaveError().what(), "[corvel]save_cb error\n");
  EXPECT_STREQ(corvel::WifiInitFailed().what(), "[corvel]wifi init failed!\n");
  EXPECT_EQ(corvel::WifiInitFailed().code(), CORVEL_E_WIFI_INIT);
}

}  // namespace
