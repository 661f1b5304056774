#include "common/app_output.h"

#include <stdio.h>
#include <time.h>

namespace corvel_app {

void AppOutput::line(const std::string& text) {
    char stamp[16] = "";
    const time_t now = time(nullptr);
    struct tm tm {};
    if (localtime_r(&now, &tm) != nullptr) strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(stdout, "%s %s: %s\n", stamp, tag_.c_str(), text.c_str());
    fflush(stdout);
}

}  // namespace corvel_app
