# Shared part of the Debian cross toolchain files (armhf.cmake, aarch64.cmake).
# Expects CORVEL_CROSS_TRIPLET and CORVEL_CROSS_QEMU from the including file.
#
# The C library and libstdc++ come with the Debian cross compiler
# (/usr/<triplet>); the libraries libcorvel needs (OpenSSL, libiw, and
# GoogleTest for the tests) come from a sysroot directory that
# scripts/cross-test.sh unpacks from the distribution's packages for the
# architecture: -DCORVEL_SYSROOT=DIR, or the environment variable of the same
# name. A firmware build passes its own image's sysroot the same way.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CORVEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CORVEL_CROSS_TRIPLET}-g++)

if(NOT CORVEL_SYSROOT AND DEFINED ENV{CORVEL_SYSROOT})
  set(CORVEL_SYSROOT $ENV{CORVEL_SYSROOT})
endif()
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVEL_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${CORVEL_CROSS_TRIPLET})
if(CORVEL_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${CORVEL_SYSROOT})
  # Debian keeps architecture-dependent headers (openssl/configuration.h)
  # under the multiarch directory.
  foreach(lang C CXX)
    set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      ${CORVEL_SYSROOT}/usr/include/${CORVEL_CROSS_TRIPLET} ${CORVEL_SYSROOT}/usr/include)
  endforeach()
  set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${CORVEL_SYSROOT}/usr/lib/${CORVEL_CROSS_TRIPLET}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${CORVEL_SYSROOT}/usr/lib/${CORVEL_CROSS_TRIPLET}")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${CORVEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under qemu-user: the cross C library as the prefix of
# absolute paths, the sysroot's libraries on the library path.
find_program(CORVEL_QEMU ${CORVEL_CROSS_QEMU})
if(CORVEL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVEL_QEMU} -L /usr/${CORVEL_CROSS_TRIPLET})
  if(CORVEL_SYSROOT)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR
      -E LD_LIBRARY_PATH=${CORVEL_SYSROOT}/usr/lib/${CORVEL_CROSS_TRIPLET})
  endif()
endif()
