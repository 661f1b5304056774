/*
 * Appends timestamped lines to the file given to open, or to stderr while no file is open; the
 * mutex orders writers and guards reopening.
 */
#include "logger.h"

#include <cstdarg>
#include <ctime>

namespace corvel_emu {

Logger::~Logger() {
  if (f_) std::fclose(f_);
}

bool Logger::open(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (f_) std::fclose(f_);
  // "a" appends and "e" sets close-on-exec; line buffering writes out each entry as soon as it is
  // logged.
  f_ = std::fopen(path.c_str(), "ae");
  if (f_) setvbuf(f_, nullptr, _IOLBF, 0);
  return f_ != nullptr;
}

void Logger::log(const char* fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  // Messages are cut at 2047 characters. Formatting and the clock read happen before the lock, so
  // it is held only for the write.
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::lock_guard<std::mutex> g(mu_);
  FILE* out = f_ ? f_ : stderr;
  std::fprintf(out, "%s.%03ld %s\n", stamp, ts.tv_nsec / 1000000, msg);
}

}  // namespace corvel_emu
