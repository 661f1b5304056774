// Version of the example applications: they ship with the library.
#pragma once

#include <corvel.h>

#define CORVEL_EXAMPLE_STR2(x) #x
#define CORVEL_EXAMPLE_STR(x) CORVEL_EXAMPLE_STR2(x)

namespace corvel_app {
constexpr const char kExampleVersion[] =
    CORVEL_EXAMPLE_STR(CORVEL_VERSION_MAJOR) "." CORVEL_EXAMPLE_STR(
        CORVEL_VERSION_MINOR) "." CORVEL_EXAMPLE_STR(CORVEL_VERSION_PATCH);
}  // namespace corvel_app
