#!/usr/bin/env bash
# Builds everything and runs every test: unit, platform (network namespaces),
# emulator and end-to-end kits (root), the installed package, cross builds
# under qemu-user, the unit tests under TSan, the fuzz smoke, and the unit,
# example and platform tests under ASan+UBSan.
# Usage: sudo scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVEL_BUILD_DIR:-$root/build}
jobs=${CORVEL_JOBS:-2}

"$root/scripts/setup-deps.sh"
"$root/scripts/check-format.sh"   # one style, .clang-format

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_BUILD_TESTS=ON
cmake --build "$build" -j"$jobs"
(cd "$build" && ctest --output-on-failure --timeout 900)
"$root/scripts/test-consumer.sh" "$build"   # installed package: pkg-config, find_package, static
CORVEL_BUILD_DIR="$build" "$root/scripts/cross-test.sh" armhf aarch64   # unit tests under qemu-user

# Thread sanitizer pass over the unit tests (no root needed, fake chip).
tsan=${build}-tsan
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_BUILD_TESTS=ON \
  -DCORVEL_BUILD_EMULATOR=OFF -DCORVEL_BUILD_EXAMPLES=OFF -DCORVEL_NO_UNDEFINED=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -g" -DCMAKE_C_FLAGS="-fsanitize=thread -g" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$tsan" -j"$jobs"
(cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -LE "platform|emulator|e2e")
"$root/scripts/test-fuzz.sh"   # every fuzz target, a short smoke from its seed corpus
CORVEL_BUILD_DIR="$build" "$root/scripts/test-asan.sh"   # unit, example and platform tests under ASan+UBSan
echo "all tests passed"
