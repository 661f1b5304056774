// The application's own lines on standard output ("12:00:01 camera: ..."),
// whole lines from any thread. The library logs to stderr or its log file;
// these lines are the application's: events, addresses, status.
#pragma once

#include <mutex>
#include <string>

namespace corvel_app {

class AppOutput {
public:
    explicit AppOutput(std::string tag) : tag_(std::move(tag)) {}
    void line(const std::string& text);
    void error(const std::string& text) { line("error: " + text); }

private:
    std::string tag_;
    std::mutex mutex_;
};

}  // namespace corvel_app
