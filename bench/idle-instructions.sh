#!/usr/bin/env bash
# Instructions the library executes per idle pass: recorder loop, repeating
# camera (level 2) and leaf camera (level 3).
#
# Starts a kit like bench/idle-processes.sh, with each application running
# under callgrind with instrumentation off (--instr-atstart=no). Once the tree
# has formed and settled, instrumentation (and with it collection) is switched on in all three at once
# (callgrind_control -i on, inside each node) for WINDOW seconds, then the
# profile is dumped. Only the cost that callgrind books to the library's
# object (libcorvel.so*) counts: the application, libc, OpenSSL, the
# emulated driver and the programs the library runs are left out. Passes
# are the calls of the loop's pass function made inside the window. The
# window spans more than 60 passes, so every periodic step (5, 10, 15 and
# 60 passes) is in it; the figure is the mean over the window.
#
# Usage: sudo bench/idle-instructions.sh [WINDOW_SECONDS=70]
# Environment: CORVEL_BUILD_DIR (default build/), CORVEL_BENCH_KIT (bench-cg),
#   CORVEL_BENCH_OUT (keeps the three callgrind dumps there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
window=${1:-70}
# shellcheck source=scripts/kit-lib.sh
. "$root/scripts/kit-lib.sh"
[ "$(id -u)" -eq 0 ] || die "run as root"
command -v valgrind >/dev/null || die "valgrind is missing"
kit_init "$(cd "${CORVEL_BUILD_DIR:-$root/build}" && pwd)" "${CORVEL_BENCH_KIT:-bench-cg}"
out=$(mktemp -d)
trap 'kit_emu down --purge >/dev/null 2>&1 || true; rm -rf "$out"' EXIT
trap 'exit 130' INT TERM

kit_emu down --purge >/dev/null 2>&1 || true
kit_emu up >/dev/null
kit_write_secrets
cg=(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=/tmp/idle.cg)
flags=(--passphrase-file="$kit_dir/secrets/passphrase" --log-level=1 --status-period=0)
kit_emu add-recorder rec --x 0 --y 0 -- "${cg[@]}" "$recorder_app" "${flags[@]}" >/dev/null
kit_emu add-camera cam1 --x 15 --y 0 -- "${cg[@]}" "$camera_app" "${flags[@]}" >/dev/null
kit_emu add-camera cam2 --x 30 --y 0 -- "${cg[@]}" "$camera_app" "${flags[@]}" >/dev/null
kit_emu link rec cam2 -95 >/dev/null
say "waiting for the tree (rec <- cam1 <- cam2), applications under callgrind"
both_joined() { [ "$(kit_joined_count cam1 cam2)" = 2 ]; }
kit_wait_for 400 both_joined || die "the tree did not form"
say "formed: $(kit_table | awk '{ printf "%s(L%s) ", $1, $8 }'); settling 30 s"
sleep 30

for n in rec cam1 cam2; do kit_emu exec "$n" -- callgrind_control -i on >/dev/null; done
say "collecting for $window s"
sleep "$window"
for n in rec cam1 cam2; do
  kit_emu exec "$n" -- callgrind_control -d >/dev/null
  kit_emu exec "$n" -- callgrind_control -i off >/dev/null
done
# The dump (/tmp/idle.cg.1 in each node) is complete once the next one
# could be numbered: wait for its size to stay put.
for n in rec cam1 cam2; do
  prev=-1
  for _ in $(seq 1 60); do
    size=$(kit_emu exec "$n" -- sh -c 'stat -c %s /tmp/idle.cg.1 2>/dev/null || echo 0')
    [ "$size" != 0 ] && [ "$size" = "$prev" ] && break
    prev=$size
    sleep 1
  done
  kit_emu exec "$n" -- cat /tmp/idle.cg.1 >"$out/$n.cg" || die "$n: no callgrind dump"
  [ -n "${CORVEL_BENCH_OUT:-}" ] && mkdir -p "$CORVEL_BENCH_OUT" && cp "$out/$n.cg" "$CORVEL_BENCH_OUT/"
done

printf '\n%-6s %-10s %7s %16s %16s %14s\n' node role passes "library instr." "process instr." "library/pass"
for n in rec cam1 cam2; do
  role=$([ "$n" = rec ] && echo recorder || ([ "$n" = cam1 ] && echo "repeater" || echo "leaf"))
  # Self cost per object; a cost line right after "calls=" is the inclusive
  # cost of that call and is not counted again. Names are compressed: "(id)
  # name" the first time, "(id)" after.
  awk -v node="$n" -v role="$role" '
    function named(s, table,   id, rest) {
      id = s; sub(/\).*/, ")", id); rest = s; sub(/^\([0-9]+\) ?/, "", rest)
      if (rest != "") table[id] = rest
      return id
    }
    /^ob=/ { ob = named(substr($0, 4), obs); next }
    /^cob=/ { named(substr($0, 5), obs); next }
    /^(fn|cfn|cfi|cfl)=/ {
      k = substr($0, 1, index($0, "=") - 1); v = substr($0, index($0, "=") + 1)
      if (k == "fn" || k == "cfn") { id = named(v, fns); if (k == "cfn") cfn = id }
      next
    }
    /^calls=/ { split(substr($0, 7), c, " "); if (fns[cfn] ~ /Loop::Pass\(\)$/) passes += c[1]; skip = 1; next }
    /^[0-9+*-]/ {
      if (skip) { skip = 0; next }
      cost[ob] += $2; total += $2; next
    }
    END {
      for (o in cost) if (obs[o] ~ /libcorvel\.so/) lib += cost[o]
      printf "%-6s %-10s %7d %16d %16d %14.0f\n", node, role, passes, lib, total, passes ? lib / passes : 0
    }' "$out/$n.cg"
done
