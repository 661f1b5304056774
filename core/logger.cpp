/*
 * Writes log lines made of a timed header and a printf-style body, either to a stream mirrored on
 * standard error or, when the application has set a sink, into a per-thread buffer. The KLOG macro
 * holds the mutex while it calls WriteHeader and then the body writers, then calls DeliverPending
 * after unlocking, so the sink runs outside the lock. WriteHeader picks the route for the whole
 * line. WritePiece follows that choice for every later piece. The stream, threshold, sink and
 * clock are shared by all threads and guarded by the mutex.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <string>
#include <vector>

namespace libkem {

namespace {

// Indexed by the Level values 0 to 3; WriteHeader range-checks the level before indexing.
const char* const kLevelNames[] = {"Error", "Warning", "Info", "Debug"};
constexpr const char kFileTag[] = "corvel";

// The line of this thread on its way to the application's sink: filled
// while the logger's mutex is held, handed over after it is released.
struct PendingLine {
  void (*sink)(int, const char*, void*) = nullptr;
  void* user = nullptr;
  int level = 0;
  std::string text;
};
// Thread-local, so lines built at the same time by different threads never mix.
thread_local PendingLine t_pending;

long long SystemNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

// A function-local static is built once, on the first call, even with concurrent callers.
Logger& Logger::GetInstance() {
  static Logger instance;
  return instance;
}

Logger::~Logger() {
  // Threads that outlive static destruction find no stream and log nothing.
  std::lock_guard<std::mutex> guard(mutex_);
  // The standard streams belong to the process and are left open.
  if (stream_ != nullptr && stream_ != stdout && stream_ != stderr) std::fclose(stream_);
  stream_ = nullptr;
}

void Logger::OpenLogFile(const char* path, int level) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The first installed stream wins: later calls keep both the stream and the threshold.
  if (stream_ != nullptr || path == nullptr) return;
  // Appending, created 0644 when missing; a symbolic link planted at the
  // path is not followed and the descriptor does not leak into children.
  const int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  // On failure stream_ stays null, so lines are dropped unless a sink is set.
  if (fd < 0) return;
  // On success the FILE owns the descriptor; on failure it must still be closed here.
  FILE* f = fdopen(fd, "a+");
  if (f == nullptr) {
    close(fd);
    return;
  }
  stream_ = f;
  threshold_ = level;
}

void Logger::UseStream(FILE* stream, int level) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stream_ != nullptr) return;
  // Only the standard streams are accepted, which is why the destructor never closes them.
  if (stream != stdout && stream != stderr) return;
  stream_ = stream;
  threshold_ = level;
}

void Logger::SetSink(void (*sink)(int, const char*, void*), void* user) {
  std::lock_guard<std::mutex> guard(mutex_);
  sink_ = sink;
  // Clearing the sink also drops its user pointer.
  sinkUser_ = sink != nullptr ? user : nullptr;
}

void Logger::DeliverPending() {
  PendingLine& p = t_pending;
  // Null when this thread's last line went to the stream or was above the threshold.
  if (p.sink == nullptr) return;
  auto sink = p.sink;
  void* user = p.user;
  std::string text;
  // The text is taken and the sink cleared before the call, so a sink that logs again starts a
  // fresh pending line.
  text.swap(p.text);
  p.sink = nullptr;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  try {
    sink(p.level, text.c_str(), user);
  } catch (...) {
    // An application sink that throws loses its line, nothing more.
  }
}

int Logger::WriteHeader(int line, int level) {
  // With threshold Info (2), Error, Warning and Info pass, and Debug (3) is dropped.
  if (level > threshold_) return -1;
  if (sink_ != nullptr) {
    // The sink gets the level and the text; it adds its own time stamp.
    t_pending.sink = sink_;
    t_pending.user = sinkUser_;
    t_pending.level = level;
    // A sink line has no header text; the pending text collects only the body.
    t_pending.text.clear();
    return level;
  }
  if (stream_ == nullptr) return -1;

  const long long now = clock_ != nullptr ? clock_() : SystemNowNs();
  const time_t secs = static_cast<time_t>(now / 1000000000LL);
  tm t{};
  localtime_r(&secs, &t);
  tm back = t;
  // mktime turns the local broken-down time back into whole seconds, and the remainder gives
  // milliseconds: now 5250000000 ns gives 5 s and ms 250.
  const long long whole = static_cast<long long>(mktime(&back));
  const int ms = static_cast<int>((now - whole * 1000000000LL) / 1000000LL);

  char stamp[60];
  std::snprintf(stamp, sizeof stamp, "[%d-%02d-%02d %02d:%02d:%02d.%03d]", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
  WriteFormatted("%s", stamp);
  // An out-of-range level prints an empty name.
  const char* name = (level >= 0 && level <= Debug) ? kLevelNames[level] : "";
  WriteFormatted("[%s:%d][pid=%d][thread=%u][%s]", kFileTag, line, static_cast<int>(getpid()),
                 static_cast<unsigned>(pthread_self()), name);
  return level;
}

void Logger::WriteFormatted(const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  // The first attempt uses the stack buffer; the copy `again` is kept because this call consumes
  // ap.
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  // A negative result is a formatting error, and the piece is dropped.
  if (n < 0) {
    va_end(again);
    return;
  }
  // n of 511 fits with its terminator; n of 512 or more needs the heap buffer of n + 1 bytes.
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    WritePiece(small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, again);
  va_end(again);
  WritePiece(big.data(), static_cast<size_t>(n));
}

void Logger::WritePiece(const char* text, size_t len) {
  // Between WriteHeader and DeliverPending, pieces go to the pending line and not to the stream.
  if (t_pending.sink != nullptr) {
    t_pending.text.append(text, len);
    return;
  }
  if (stream_ == nullptr) return;
  // Each piece is echoed to standard error; the extra write is skipped when the stream is standard
  // error, so nothing is doubled.
  if (stream_ != stderr) std::fwrite(text, 1, len, stream_);
  std::fwrite(text, 1, len, stderr);
}

void Logger::Flush() {
  if (stream_ != nullptr) std::fflush(stream_);
}

void Logger::ResetForTest() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stream_ != nullptr && stream_ != stdout && stream_ != stderr) std::fclose(stream_);
  stream_ = nullptr;
  threshold_ = 0;
  clock_ = nullptr;
  sink_ = nullptr;
  sinkUser_ = nullptr;
}

void Logger::SetClockForTest(long long (*nowNs)()) {
  std::lock_guard<std::mutex> guard(mutex_);
  clock_ = nowNs;
}

// Stops at len or the first zero byte. For example, bytes 'A', 0x0A and '\\' become A\x0A\x5C.
std::string Printable(const void* data, size_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < len && p[i] != 0; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace libkem
