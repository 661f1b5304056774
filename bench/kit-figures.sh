#!/usr/bin/env bash
# Formation and heal times of the demo kit (one recorder, six cameras, two of
# them at level 3 and one at level 4): runs scripts/demo.sh RUNS times and
# prints each run's figures and their median.
#   formation: recorder's access point up -> every camera joined (associated
#              and advertising its level) in two tree checks 3 s apart
#   heal:      repeater killed -> every remaining camera joined again
# Usage: sudo bench/kit-figures.sh [RUNS=3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for i in $(seq 1 "$runs"); do
  CORVEL_DEMO_KIT=bench-demo CORVEL_DEMO_OUT="$tmp/run$i" "$root/scripts/demo.sh" >"$tmp/run$i.log" 2>&1 ||
    { echo "run $i failed; its output:" >&2; tail -40 "$tmp/run$i.log" >&2; exit 1; }
  join=$(sed -n 's/^all .* cameras joined \.* \([0-9.]*\) s .*/\1/p' "$tmp/run$i.log")
  heal=$(sed -n 's/^network healed \.* \([0-9.]*\) s .*/\1/p' "$tmp/run$i.log")
  echo "run $i: formation $join s, heal $heal s"
  echo "$join $heal" >>"$tmp/figures"
done
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%s s (min %s, max %s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "median of $runs runs: formation $(cut -d' ' -f1 "$tmp/figures" | median), heal $(cut -d' ' -f2 "$tmp/figures" | median)"
