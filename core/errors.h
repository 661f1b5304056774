// The library's typed failures and the one boundary every exported function
// runs its body through.
//
// A failure that cannot be returned where it happens is thrown as
// corvel::Error: it keeps the library's fixed text as what() and carries
// the negative result (corvel.h) an exported function reports for it. No
// exception crosses an exported function: Guarded() turns it into that
// result (anything else into CORVEL_E_INTERNAL) and logs it.
#pragma once

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/logger.h"
#include "corvel.h"

namespace corvel {

class Error : public std::runtime_error {
 public:
  Error(int code, const char* text) : std::runtime_error(text), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The fixed texts of the library's failures.
constexpr char kWifiInitFailedText[] = "[corvel]wifi init failed!\n";
constexpr char kChannelErrorText[] = "set error Channel !!!";
constexpr char kSaveErrorText[] = "[corvel]save_cb error\n";

inline Error WifiInitFailed() { return Error(CORVEL_E_WIFI_INIT, kWifiInitFailedText); }
inline Error ChannelError() { return Error(CORVEL_E_CHANNEL, kChannelErrorText); }
inline Error SaveError() { return Error(CORVEL_E_SAVE, kSaveErrorText); }

// Logs "<what>: <text>" at Error level without the text's trailing line break.
void LogFailure(const char* what, const char* text) noexcept;

// Runs body() and returns its result. An exception is logged as
// "<what>: <text>" (one trailing line break of the text dropped) and becomes
// `failed`; for a result code a corvel::Error becomes its own code instead.
template <typename F, typename R = std::invoke_result_t<F&>>
R Guarded(const char* what, std::invoke_result_t<F&> failed, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const Error& e) {
    LogFailure(what, e.what());
    if constexpr (std::is_integral_v<R> || std::is_enum_v<R>) return static_cast<R>(e.code());
    return failed;
  } catch (const std::exception& e) {
    LogFailure(what, e.what());
  } catch (...) {
    KLOG(libkem::Error, "%s: unknown error", what);
  }
  return failed;
}

// The same for a body without a result.
template <typename F>
void Guarded(const char* what, F&& body) noexcept {
  Guarded(what, 0, [&] {
    std::forward<F>(body)();
    return 0;
  });
}

}  // namespace corvel
