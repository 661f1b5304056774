// Additions of this implementation to the exported API: the library's
// version, the text of a result code and the application log sink. All of
// them work before CorvelInit().
#include "core/logger.h"
#include "corvel.h"

#define CORVEL_STR2(x) #x
#define CORVEL_STR(x) CORVEL_STR2(x)

extern "C" {

CORVEL_API const char* CorvelVersion(void) {
  return CORVEL_STR(CORVEL_VERSION_MAJOR) "." CORVEL_STR(CORVEL_VERSION_MINOR) "." CORVEL_STR(
      CORVEL_VERSION_PATCH);
}

CORVEL_API const char* CorvelStrError(int code) {
  switch (code) {
    case CORVEL_OK:
      return "success";
    case CORVEL_FAIL:
      return "failure";
    case CORVEL_TABLE_FULL:
      return "paired-device table full";
    case CORVEL_E_NOT_INITIALISED:
      return "library not initialised";
    case CORVEL_E_INVALID_ARG:
      return "invalid argument";
    case CORVEL_E_WIFI_INIT:
      return "wifi init failed";
    case CORVEL_E_CHANNEL:
      return "invalid access-point channel";
    case CORVEL_E_SAVE:
      return "save callback failed";
    case CORVEL_E_BUSY:
      return "busy";
    case CORVEL_E_INTERNAL:
      return "internal error";
    case CORVEL_E_KEY_REFUSED:
      return "passphrase refused by the router";
  }
  return "unknown result code";
}

CORVEL_API int CorvelSetLogSink(CorvelLogSinkFn sink, void* user) {
  libkem::Logger::GetInstance().SetSink(sink, user);
  return CORVEL_OK;
}

}  // extern "C"
