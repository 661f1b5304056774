/*
 * Writes a failure's message to the log at Error level, with one trailing line break removed.
 */
#include "core/errors.h"

#include <cstring>

namespace corvel {

void LogFailure(const char* what, const char* text) noexcept {
  size_t len = std::strlen(text);
  if (len > 0 && text[len - 1] == '\n') --len;
  KLOG(libkem::Error, "%s: %.*s", what, static_cast<int>(len), text);
}

}  // namespace corvel
