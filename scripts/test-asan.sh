#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer pass over the unit, example
# and platform tests (clang). Any report fails the run: ASan aborts on its
# first error, UBSan is built without recovery, and LeakSanitizer checks
# the unit and example test programs at exit (see below for the platform
# tests).
# Usage: sudo scripts/test-asan.sh   (called by scripts/test.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVEL_BUILD_DIR:-$root/build}
asan=${build}-asan
jobs=${CORVEL_JOBS:-2}

flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_BUILD_TESTS=ON \
  -DCORVEL_BUILD_EMULATOR=OFF -DCORVEL_NO_UNDEFINED=OFF "${launcher[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
asan_options="abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# LeakSanitizer cannot start in the platform test program: as root it moves
# into a new PID namespace whose first process (the test run) has ended by
# the time the leak check runs at exit, so the kernel refuses the checker's
# tracer thread (ENOMEM) and LeakSanitizer aborts. The build lists that
# program's tests, so leaks are off while building and for the platform
# tests only; the unit and example tests run with the leak check.
ASAN_OPTIONS="$asan_options:detect_leaks=0" cmake --build "$asan" -j"$jobs"
(cd "$asan" && ASAN_OPTIONS="$asan_options:detect_leaks=1" ctest --output-on-failure --timeout 900 -L unit)
(cd "$asan" && ASAN_OPTIONS="$asan_options:detect_leaks=0" ctest --output-on-failure --timeout 900 -L platform)
echo "asan+ubsan: no reports"
