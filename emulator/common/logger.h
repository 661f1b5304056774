// Line logger of the emulator's daemons: "<time> <tag>: <text>" to one file.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace corvel_emu {

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  bool open(const std::string& path);
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::mutex mu_;
  FILE* f_ = nullptr;
};

}  // namespace corvel_emu
