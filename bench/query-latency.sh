#!/usr/bin/env bash
# Worst and 99th-percentile time of every query function while the library
# runs its long operations (join, one-key pairing, UpdateApConfig, a
# repeater-offline restart, UpdateStaConfig), in a kit of a recorder, an open
# router and one camera running bench/query_latency.cpp.
# Usage: sudo bench/query-latency.sh [LIBDIR]
#   LIBDIR: a directory holding another build's libcorvel.so.* to measure
#           instead of this build's (for example main before a change).
# Needs a build with -DCORVEL_BUILD_BENCH=ON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVEL_BUILD_DIR:-$root/build}
libdir=${1:-}
# shellcheck source=scripts/kit-lib.sh
. "$root/scripts/kit-lib.sh"
[ "$(id -u)" -eq 0 ] || die "run as root"
kit_init "$build" "${CORVEL_TEST_KIT_PREFIX:-}${CORVEL_BENCH_KIT:-bench-latency}"
bench_app="$build/bench/corvel_query_latency"
[ -x "$bench_app" ] || die "$bench_app is missing (configure with -DCORVEL_BUILD_BENCH=ON)"
trap 'kit_emu down --purge >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM

kit_emu down --purge >/dev/null 2>&1 || true
kit_emu up >/dev/null
kit_write_secrets
kit_add_recorder rec 0 0
kit_emu add-router home --ssid BenchRouter --channel 11 --x 0 --y 10 >/dev/null
env_line=(/usr/bin/env)
[ -z "$libdir" ] || env_line+=("LD_LIBRARY_PATH=$libdir")
kit_emu add-camera cam --x 10 --y 0 -- "${env_line[@]}" "$bench_app" \
  --passphrase-file="$kit_dir/secrets/passphrase" --announce-period=5 --disconnect-limit=10 \
  "${kit_common_flags[@]}" --bench-router=BenchRouter >/dev/null
log=$(kit_emu log cam)
finished() { grep -q '^bench done' "$log" 2>/dev/null; }
kit_wait_for 600 finished || { tail -40 "$log" >&2; die "the bench camera did not finish"; }
grep '^bench ' "$log"
