/*
 * Tests libkem::Logger and KLOG: the line header, filtering by threshold, a callback sink that
 * replaces the stream, refusing streams it cannot use, appending to files with a flush per line
 * and an echo to stderr, escaping in Printable, and lines kept whole across threads. The fixture
 * resets the singleton before and after each test, and FixedClock makes the timestamps
 * predictable.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "foundation_test_util.h"

namespace {

using corvel_test::StderrCapture;
using corvel_test::TempFile;

// FixedClock returns this value, so it must be set before each logged line.
long long g_fixedNs = 0;
long long FixedClock() { return g_fixedNs; }

// 29 October 2020, 11:20:05 local time, plus the given milliseconds.
long long LocalTimeNs(int ms) {
  tm t{};
  t.tm_year = 2020 - 1900;
  t.tm_mon = 9;
  t.tm_mday = 29;
  t.tm_hour = 11;
  t.tm_min = 20;
  t.tm_sec = 5;
  t.tm_isdst = -1;
  return static_cast<long long>(mktime(&t)) * 1000000000LL + ms * 1000000LL + 999;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { libkem::Logger::GetInstance().ResetForTest(); }
  void TearDown() override { libkem::Logger::GetInstance().ResetForTest(); }
  libkem::Logger& logger = libkem::Logger::GetInstance();
};

TEST_F(LoggerTest, HeaderFormatWithMillisecondsPadded) {
  StderrCapture err;
  logger.UseStream(stderr, libkem::Debug);
  const struct {
    int ms;
    const char* stamp;
  } cases[] = {{7, "[2020-10-29 11:20:05.007]"},
               {42, "[2020-10-29 11:20:05.042]"},
               {999, "[2020-10-29 11:20:05.999]"}};
  std::vector<int> lines;
  for (const auto& c : cases) {
    g_fixedNs = LocalTimeNs(c.ms);
    logger.SetClockForTest(&FixedClock);
    // Records the line of the KLOG call below, which the header must show as [corvel:N].
    lines.push_back(__LINE__ + 1);
    KLOG(libkem::Info, "IsConnectRepeater:%d.", 1);
  }
  const auto out = Lines(err.Take());
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < out.size(); ++i) {
    std::ostringstream want;
    // Expected header order: time stamp, [corvel:line], pid, thread id as unsigned, then the level
    // name and the formatted text.
    want << cases[i].stamp << "[corvel:" << lines[i] << "][pid=" << getpid()
         << "][thread=" << static_cast<unsigned>(pthread_self()) << "][Info]IsConnectRepeater:1.";
    EXPECT_EQ(out[i], want.str());
  }
}

TEST_F(LoggerTest, ThresholdFiltersByLevel) {
  // Levels run Error, Warning, Info, Debug, and a threshold of n keeps the first n+1 of them: 0
  // keeps Error only and 3 keeps all four.
  const struct {
    int threshold;
    std::vector<std::string> names;
  } cases[] = {
      {0, {"Error"}}, {1, {"Error", "Warning"}}, {3, {"Error", "Warning", "Info", "Debug"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    logger.ResetForTest();
    StderrCapture err;
    logger.UseStream(stderr, c.threshold);
    KLOG(libkem::Error, "e");
    KLOG(libkem::Warning, "w");
    KLOG(libkem::Info, "i");
    KLOG(libkem::Debug, "d");
    const auto out = Lines(err.Take());
    ASSERT_EQ(out.size(), c.names.size());
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_NE(out[i].find("[" + c.names[i] + "]"), std::string::npos) << out[i];
  }
}

struct SinkRecord {
  std::vector<std::pair<int, std::string>> lines;
  // relog is cleared before the nested KLOG so the sink logs only once rather than again for its
  // own line.
  bool relog = false;  // the sink logs once itself, as a sink calling into the library would
};

void RecordingSink(int level, const char* text, void* user) {
  auto* rec = static_cast<SinkRecord*>(user);
  rec->lines.emplace_back(level, text);
  if (rec->relog) {
    rec->relog = false;
    KLOG(libkem::Error, "from inside the sink");
  }
}

// The sink gets the level and bare text without the header, under the threshold set by
// OpenLogFile, so Debug is dropped. A line logged from inside the sink arrives too. Once the sink
// is removed, the file and stderr carry the same single line.
TEST_F(LoggerTest, SinkTakesLevelAndTextInsteadOfTheStream) {
  TempFile file;
  logger.OpenLogFile(file.path().c_str(), libkem::Info);
  SinkRecord rec;
  rec.relog = true;
  StderrCapture err;
  logger.SetSink(&RecordingSink, &rec);
  KLOG(libkem::Warning, "value=%d", 7);
  KLOG(libkem::Debug, "filtered by the threshold");
  logger.SetSink(nullptr, nullptr);
  KLOG(libkem::Info, "back on the stream");
  const std::vector<std::pair<int, std::string>> want = {{libkem::Warning, "value=7"},
                                                         {libkem::Error, "from inside the sink"}};
  EXPECT_EQ(rec.lines, want);
  const auto fileLines = Lines(file.Read());
  ASSERT_EQ(fileLines.size(), 1u);
  EXPECT_NE(fileLines[0].find("[Info]back on the stream"), std::string::npos);
  EXPECT_EQ(Lines(err.Take()), fileLines);
}

// With no stream opened yet, only Error passes to the sink.
TEST_F(LoggerTest, SinkBeforeAnyStreamGetsErrorsOnly) {
  SinkRecord rec;
  logger.SetSink(&RecordingSink, &rec);
  KLOG(libkem::Error, "early error");
  KLOG(libkem::Info, "early info");
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0].second, "early error");
}

// Nothing is written in all three cases: no stream yet, a file that could not be opened, and a
// FILE* that is neither stdout nor stderr.
TEST_F(LoggerTest, NoStreamWritesNothing) {
  StderrCapture err;
  KLOG(libkem::Error, "dropped before the sink exists");
  logger.OpenLogFile("/nonexistent-dir/corvel.log", libkem::Debug);
  KLOG(libkem::Error, "dropped: the file could not be opened");
  FILE* other = std::fopen("/dev/null", "w");
  logger.UseStream(other, libkem::Debug);  // not a standard stream: refused
  KLOG(libkem::Error, "still dropped");
  std::fclose(other);
  EXPECT_EQ(err.Take(), "");
}

TEST_F(LoggerTest, FileSinkAppendsFlushesAndEchoesToStderr) {
  TempFile file;
  { std::ofstream(file.path()) << "earlier content\n"; }
  StderrCapture err;
  logger.OpenLogFile(file.path().c_str(), libkem::Info);
  logger.UseStream(stderr, libkem::Debug);  // a sink exists already: no change
  KLOG(libkem::Info, "value=%d text=%s", 42, "abc");
  KLOG(libkem::Debug, "filtered");
  const auto fileLines = Lines(file.Read());  // read before any close: flushed per line
  const auto errLines = Lines(err.Take());
  ASSERT_EQ(fileLines.size(), 2u);
  EXPECT_EQ(fileLines[0], "earlier content");
  EXPECT_NE(fileLines[1].find("[Info]value=42 text=abc"), std::string::npos);
  ASSERT_EQ(errLines.size(), 1u);
  EXPECT_EQ(errLines[0], fileLines[1]);
}

// Opening through a symbolic link must fail like any unopenable file, so the link's target stays
// untouched.
TEST_F(LoggerTest, PlantedSymbolicLinkIsNotFollowed) {
  TempFile victim;
  { std::ofstream(victim.path()) << "keep\n"; }
  const std::string link = victim.path() + ".log";
  ASSERT_EQ(symlink(victim.path().c_str(), link.c_str()), 0);
  StderrCapture err;
  logger.OpenLogFile(link.c_str(), libkem::Debug);
  KLOG(libkem::Error, "must not reach the link's target");
  unlink(link.c_str());
  EXPECT_EQ(victim.Read(), "keep\n");
  EXPECT_EQ(err.Take(), "");  // no sink at all, as for any file that cannot be opened
}

TEST(Printable, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in, out;
  } cases[] = {{"plain text 1-2", "plain text 1-2"},
               {"a\x1b[2Jb\r\n", "a\\x1B[2Jb\\x0D\\x0A"},
               {"back\\slash\x7f\x80\xff", "back\\x5Cslash\\x7F\\x80\\xFF"},
               {std::string("cut\0after", 9), "cut"}};
  for (const auto& c : cases) EXPECT_EQ(libkem::Printable(c.in.data(), c.in.size()), c.out);
  EXPECT_EQ(libkem::Printable("abcdef", 3), "abc");  // never past len
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  TempFile file;
  StderrCapture err;
  logger.OpenLogFile(file.path().c_str(), libkem::Debug);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        KLOG(libkem::Info, "thread %d line %d %s", t, i, "payload-payload-payload");
    });
  }
  for (auto& th : threads) th.join();
  // Every line in both the file and the stderr echo must match a whole header and message, so no
  // two threads' writes were mixed within a line.
  const std::regex whole(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[corvel:\d+\]\[pid=\d+\]\[thread=\d+\]\[Info\]thread \d line \d+ payload-payload-payload)");
  for (const std::string& text : {file.Read(), err.Take()}) {
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
  }
}

}  // namespace
