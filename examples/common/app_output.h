// The application's own lines on standard output ("12:00:01 camera: ..."),
// whole lines from any thread. The library logs to stderr or its log file;
// these lines are the application's: events, addresses, status. With
// useSyslog() they go to syslog instead (the daemon facility), where the
// journal or syslogd adds its own time stamp.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace corvel_app {

class AppOutput {
 public:
  explicit AppOutput(std::string tag) : tag_(std::move(tag)) {}
  void line(const std::string& text) { write(text, false); }
  void error(const std::string& text) { write("error: " + text, true); }
  // From now on to syslog, with the program name as its identity.
  void useSyslog(const char* ident);

 private:
  void write(const std::string& text, bool isError);

  std::string tag_;
  std::mutex mutex_;
  std::atomic<bool> syslog_{false};
};

// A CorvelSetLogSink() sink that hands the library's lines to syslog with the
// matching priority (Error: LOG_ERR ... Debug: LOG_DEBUG).
void librarySyslogSink(int level, const char* text, void* user);

}  // namespace corvel_app
