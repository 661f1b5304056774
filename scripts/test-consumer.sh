#!/usr/bin/env bash
# Installs libcorvel into throwaway prefixes and builds a small C application
# against each install, through pkg-config and through find_package(corvel):
# the shared library of an existing build tree, and a static build.
# Usage: scripts/test-consumer.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${CORVEL_BUILD_DIR:-$root/build}}
jobs=${CORVEL_JOBS:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# consumer PREFIX NAME [static]: builds and runs both consumers of one install.
consumer() {
  local prefix=$1 name=$2 static=${3:-}
  local pcdir
  pcdir=$(dirname "$(find "$prefix" -name corvel.pc | head -n1)")
  local flags
  flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs ${static:+--static} corvel)
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Werror -pedantic "$root/tests/consumer/consumer.c" -o "$work/$name-pc" $flags
  cmake -S "$root/tests/consumer" -B "$work/$name-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/$name-cmake" >/dev/null
  local libdir
  libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir corvel)
  LD_LIBRARY_PATH=$libdir "$work/$name-pc"
  LD_LIBRARY_PATH=$libdir "$work/$name-cmake/consumer"
}

# Shared library, installed with a prefix other than the configured one:
# corvel.pc and the CMake package must follow the files.
cmake --install "$build" --prefix "$work/shared" >/dev/null
consumer "$work/shared" shared

# Static archive: only the library, no tests or tools.
cmake -S "$root" -B "$work/static-build" -DBUILD_SHARED_LIBS=OFF -DCORVEL_BUILD_TESTS=OFF \
  -DCORVEL_BUILD_EMULATOR=OFF -DCORVEL_BUILD_EXAMPLES=OFF \
  ${CMAKE_C_COMPILER_LAUNCHER:+-DCMAKE_C_COMPILER_LAUNCHER=$CMAKE_C_COMPILER_LAUNCHER} \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
cmake --build "$work/static-build" -j"$jobs" >/dev/null
cmake --install "$work/static-build" --prefix "$work/static" >/dev/null
consumer "$work/static" static --static
echo "consumer builds passed (pkg-config and find_package, shared and static)"
