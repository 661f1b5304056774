/*
 * Writes the application's lines either to syslog, once useSyslog has switched it over, or to
 * standard output with a time stamp, under a mutex so lines from different threads stay whole.
 */
#include "common/app_output.h"

#include <stdio.h>
#include <syslog.h>
#include <time.h>

namespace corvel_app {

void AppOutput::useSyslog(const char* ident) {
  ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  syslog_ = true;
}

void AppOutput::write(const std::string& text, bool isError) {
  if (syslog_) {
    ::syslog(isError ? LOG_ERR : LOG_INFO, "%s: %s", tag_.c_str(), text.c_str());
    return;
  }
  char stamp[16] = "";
  const time_t now = time(nullptr);
  struct tm tm {};
  // When localtime_r fails, the stamp stays empty and the line still goes out.
  if (localtime_r(&now, &tm) != nullptr) strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::lock_guard<std::mutex> lock(mutex_);
  fprintf(stdout, "%s %s: %s\n", stamp, tag_.c_str(), text.c_str());
  fflush(stdout);
}

void librarySyslogSink(int level, const char* text, void* /*user*/) {
  static const int kPriority[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
  // Library levels 0 to 3 map to error, warning, info and debug; any other level, negative ones
  // included, is logged as debug.
  const int priority = level >= 0 && level <= 3 ? kPriority[level] : LOG_DEBUG;
  ::syslog(priority, "libcorvel: %s", text != nullptr ? text : "");
}

}  // namespace corvel_app
