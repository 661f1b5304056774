// The library's own way to the two exported variables (`mutex`,
// `CB_PacketProcess`).
//
// Their names are generic, so an application may well define an unrelated
// `int mutex;` of its own. A plain reference from inside the shared object
// would then bind to the application's 4 bytes and the library would lock
// them as a 40-byte pthread mutex. A hidden alias alone is not enough
// either: an application that does use the exported variable may get a copy
// relocation, and then its `mutex` is a copy that lives in the executable.
//
// So the library looks its variable up once by name and symbol version
// (dlvsym requires the exact version, which an application's unversioned
// symbol never carries): a copy made for the executable is found first, then
// the library's own definition; when neither is visible (static linking, or
// the library opened with RTLD_LOCAL) the library's own storage is used.
#pragma once

#include <dlfcn.h>

namespace corvel {
namespace platform {

template <class T>
T* ExportedObject(const char* name, T* own) noexcept {
#if defined(CORVEL_SYMBOL_VERSION)
  if (void* found = dlvsym(RTLD_DEFAULT, name, CORVEL_SYMBOL_VERSION))
    return static_cast<T*>(found);
#else
  (void)name;
#endif
  return own;
}

}  // namespace platform
}  // namespace corvel
