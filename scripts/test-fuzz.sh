#!/usr/bin/env bash
# Fuzz smoke: builds every libFuzzer target (clang, its own build tree) and
# runs each corvel_fuzz_* target briefly from a copy of its seed corpus
# fuzz/corpus/<target>/ (the repository is not written to). A crash, a
# sanitizer report or a missing corpus fails the run.
# Usage: scripts/test-fuzz.sh   (called by scripts/test.sh)
# Longer runs and their figures: fuzz/README.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVEL_BUILD_DIR:-$root/build}
fuzz=${build}-fuzz
jobs=${CORVEL_JOBS:-2}
seconds=${CORVEL_FUZZ_SECONDS:-20}
runs=${CORVEL_FUZZ_RUNS:-200000}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_BUILD_FUZZ=ON \
  -DCORVEL_BUILD_TESTS=OFF -DCORVEL_BUILD_EMULATOR=OFF -DCORVEL_BUILD_EXAMPLES=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}"
cmake --build "$fuzz" -j"$jobs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
targets=$(find "$fuzz/fuzz" -maxdepth 1 -type f -name 'corvel_fuzz_*' -perm -u+x | sort)
[ -n "$targets" ] || { echo "no fuzz targets built" >&2; exit 1; }
failed=0
for bin in $targets; do
  name=$(basename "$bin")
  seeds=$root/fuzz/corpus/$name
  if [ ! -d "$seeds" ]; then
    echo "FAIL $name: no seed corpus in fuzz/corpus/$name" >&2
    failed=1
    continue
  fi
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp -r "$seeds/." "$work/$name/corpus/"
  if "$bin" -max_total_time="$seconds" -runs="$runs" -print_final_stats=1 \
      -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" >"$work/$name/log" 2>&1; then
    echo "ok   $name: $(grep -E '^stat::number_of_executed_units' "$work/$name/log" | awk '{print $2}') runs"
  else
    echo "FAIL $name (log follows)" >&2
    tail -n 60 "$work/$name/log" >&2
    ls "$work/$name/artifacts" >&2 || true
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzz smoke: every target ran clean"
