#!/usr/bin/env bash
# Cross-builds libcorvel with its unit tests for armhf and/or aarch64 and runs
# the unit tests under qemu-user.
#
# The sysroot holds the target architecture's OpenSSL, libiw and GoogleTest,
# unpacked from Debian's own packages: apt works on a private state and
# cache directory (the host's sources and keys), `apt-get download` fetches
# the .debs and `dpkg -x` unpacks them. The host's package database and
# libraries are never touched (no foreign architecture is added). Downloaded
# .debs and the unpacked sysroot are kept under the build directory and
# reused while the package list stays the same.
#
# Usage: scripts/cross-test.sh [armhf] [aarch64]     (default: both)
# Needs: the Debian cross compilers and qemu-user (scripts/setup-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${CORVEL_BUILD_DIR:-$root/build}/cross
jobs=${CORVEL_JOBS:-2}
pkgs=(libssl-dev libssl3 libiw-dev libiw30 libgtest-dev libgmock-dev)
targets=(corvel corvel_unit_pure corvel_unit_logic corvel_bind_own_names corvel_bind_shared_lock
  corvel_example_tests)

# sysroot ARCH DIR: the unpacked packages of ARCH in DIR/sysroot.
sysroot() {
  local arch=$1 dir=$2
  local stamp="$dir/sysroot.stamp" want="${pkgs[*]}"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then return; fi
  local apt="$dir/apt"
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$dir/debs"
  : > "$apt/state/status"
  local opts=(-o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
    -o "Dir::State=$apt/state" -o "Dir::State::status=$apt/state/status"
    -o "Dir::Cache=$apt/cache" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root" -q)
  apt-get "${opts[@]}" update >/dev/null
  (cd "$dir/debs" && apt-get "${opts[@]}" download "${pkgs[@]/%/:$arch}" >/dev/null)
  rm -rf "$dir/sysroot"
  mkdir -p "$dir/sysroot"
  for deb in "$dir"/debs/*.deb; do dpkg -x "$deb" "$dir/sysroot"; done
  echo "$want" > "$stamp"
}

run_arch() {
  local arch=$1 toolchain triplet
  case $arch in
    armhf) toolchain=armhf triplet=arm-linux-gnueabihf ;;
    aarch64 | arm64) arch=arm64 toolchain=aarch64 triplet=aarch64-linux-gnu ;;
    *) echo "cross-test: unknown architecture $arch" >&2; return 2 ;;
  esac
  local dir="$base/$toolchain"
  mkdir -p "$dir"
  local t0=$SECONDS
  sysroot "$arch" "$dir"
  local t1=$SECONDS
  cmake -S "$root" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$toolchain.cmake" -DCORVEL_SYSROOT="$dir/sysroot" \
    -DCORVEL_BUILD_TESTS=ON -DCORVEL_BUILD_EMULATOR=OFF -DCORVEL_BUILD_EXAMPLES=ON \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_C_COMPILER_LAUNCHER=$CMAKE_C_COMPILER_LAUNCHER} \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
  cmake --build "$dir/build" -j"$jobs" --target "${targets[@]}"
  local t2=$SECONDS
  (cd "$dir/build" && ctest --output-on-failure -j"$jobs" -L unit)
  local t3=$SECONDS
  "$triplet-strip" -o "$dir/libcorvel.stripped.so" "$dir/build/libcorvel.so"
  echo "cross-test $toolchain: sysroot $((t1 - t0))s, build $((t2 - t1))s, tests $((t3 - t2))s," \
    "stripped libcorvel.so $(stat -c %s "$dir/libcorvel.stripped.so") bytes"
}

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(armhf aarch64)
for a in "${archs[@]}"; do run_arch "$a"; done
