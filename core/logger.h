// The library's logger: one line per message, a fixed header (local time
// with milliseconds, file tag and source line, pid, thread, level name), a
// printf-style body, to the configured stream and echoed to standard error.
//
// Call sites use KLOG(level, fmt, ...) only. The level test comes before
// any formatting, and the logger's mutex is held for the whole line.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace libkem {

enum Level { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// Never runs: lets the compiler check a KLOG format against its arguments.
__attribute__((format(printf, 1, 2))) inline void CheckFormat(const char*, ...) {}

class Logger {
 public:
  static Logger& GetInstance();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens a file sink (mode "a+") and sets the threshold. No-op when a
  // stream is already installed; on failure the logger stays without one.
  void OpenLogFile(const char* path, int level);
  // Uses stdout or stderr as the sink. No-op when a stream is already
  // installed or for any other stream.
  void UseStream(FILE* stream, int level);

  // Caller holds Mutex(). Writes the header and returns the level; -1
  // without writing anything when there is no stream or the level is above
  // the threshold.
  int WriteHeader(int line, int level);

  // Caller holds Mutex(). Formats the printf-style body and writes it.
  template <typename... A>
  void WriteBody(int level, const char* fmt, const A&... args) {
    (void)level;
    if constexpr (sizeof...(A) == 0) {
      WriteFormatted(fmt);
    } else {
      WriteFormatted(fmt, args...);
    }
  }

  // Flushes the stream (not standard error, which is unbuffered).
  void Flush();

  std::mutex& Mutex() { return mutex_; }

  // Routes lines to an application sink instead of the stream (nullptr:
  // back to the stream). Lines still pass the threshold.
  void SetSink(void (*sink)(int, const char*, void*), void* user);
  // Hands the line this thread has just written to the sink, if it went to
  // one. Called by KLOG after the logger's mutex is released, so a sink may
  // call back into the library.
  static void DeliverPending();

  // Closes a file stream, forgets the stream, threshold 0, system clock
  // (unit tests only).
  void ResetForTest();
  // Clock source for the header in nanoseconds since the epoch; nullptr
  // restores the system clock (unit tests only).
  void SetClockForTest(long long (*nowNs)());

  ~Logger();

 private:
  Logger() = default;
  void WriteFormatted(const char* fmt, ...);
  void WritePiece(const char* text, size_t len);

  std::mutex mutex_;
  int threshold_ = 0;
  FILE* stream_ = nullptr;
  void (*sink_)(int, const char*, void*) = nullptr;
  void* sinkUser_ = nullptr;
  long long (*clock_)() = nullptr;
};

// Text from outside (datagrams, peers) as it may go into a log line: the
// bytes up to the first zero byte (at most len), with every byte outside
// printable ASCII and the backslash itself written as \xNN, so no escape
// sequence or line break reaches a terminal or a log reader.
std::string Printable(const void* data, size_t len);

}  // namespace libkem

// Logs one line: KLOG(libkem::Info, "IsConnectRepeater:%d.", flag);
#define KLOG(level, ...)                                               \
  do {                                                                 \
    if (false) ::libkem::CheckFormat(__VA_ARGS__);                     \
    ::libkem::Logger& klogInstance_ = ::libkem::Logger::GetInstance(); \
    {                                                                  \
      std::lock_guard<std::mutex> klogGuard_(klogInstance_.Mutex());   \
      const int klogLevel_ = (level);                                  \
      if (klogInstance_.WriteHeader(__LINE__, klogLevel_) >= 0) {      \
        klogInstance_.WriteBody(klogLevel_, __VA_ARGS__);              \
        klogInstance_.WriteBody(klogLevel_, "\n");                     \
        klogInstance_.Flush();                                         \
      }                                                                \
    }                                                                  \
    ::libkem::Logger::DeliverPending();                                \
  } while (0)
