#!/usr/bin/env bash
# Processes spawned per idle pass of the recorder loop and of the camera loop.
#
# Starts a kit (recorder, a repeating camera at level 2, a leaf camera at
# level 3 behind a wall), waits until the tree has formed and settled, then
# traces each node's application for a window of WINDOW seconds with
#   strace -f -qq -e trace=clone,clone3,fork,vfork,execve
# attached inside the node (its own PID namespace), all three at once.
# A spawned process is a successful fork/vfork/clone/clone3 without
# CLONE_THREAD; threads are not counted. As a cross-check that needs no
# tracer, the node's ns_last_pid shows every PID (process or thread)
# allocated in the node's PID namespace during the window. Passes are the
# library's "loop" lines (log level 2) written during the same window. The
# window spans more than 60 passes, so every periodic step (5, 10, 15 and
# 60 passes) is in it.
#
# Usage: sudo bench/idle-processes.sh [WINDOW_SECONDS=120]
# Environment: CORVEL_BUILD_DIR (default build/), CORVEL_BENCH_KIT (bench-idle).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
window=${1:-120}
# shellcheck source=scripts/kit-lib.sh
. "$root/scripts/kit-lib.sh"
[ "$(id -u)" -eq 0 ] || die "run as root"
command -v strace >/dev/null || die "strace is missing (scripts/setup-deps.sh installs it)"
kit_init "${CORVEL_BUILD_DIR:-$root/build}" "${CORVEL_BENCH_KIT:-bench-idle}"
out=$(mktemp -d)
trap 'kit_emu down --purge >/dev/null 2>&1 || true; rm -rf "$out"' EXIT
trap 'exit 130' INT TERM

kit_emu down --purge >/dev/null 2>&1 || true
kit_emu up >/dev/null
kit_write_secrets
kit_common_flags=(--log-level=2 --status-period=0)
kit_add_recorder rec 0 0
kit_add_camera cam1 15 0
kit_add_camera cam2 30 0
kit_emu link rec cam2 -95 >/dev/null
say "waiting for the tree (rec <- cam1 <- cam2)"
both_joined() { [ "$(kit_joined_count cam1 cam2)" = 2 ]; }
kit_wait_for 240 both_joined || die "the tree did not form"
say "formed: $(kit_table | awk '{ printf "%s(L%s) ", $1, $8 }'); settling 30 s (DHCP leases, first upkeep)"
sleep 30

declare -A app=([rec]=corvel-recorder [cam1]=corvel-camera [cam2]=corvel-camera)
# Cross-check: PIDs are allocated one after the other in the node's own PID
# namespace, so the growth of its ns_last_pid over the window counts every
# process and thread created there (less the 3 of the measurement itself:
# timeout, strace, and the reader at the end).
last_pid() { kit_emu exec "$1" -- cat /proc/sys/kernel/ns_last_pid; }
declare -A logsize pid0
for n in rec cam1 cam2; do
  pid=$(kit_emu exec "$n" -- pidof "${app[$n]}" | awk '{ print $1 }')
  [ -n "$pid" ] || die "no ${app[$n]} in $n"
  logsize[$n]=$(stat -c %s "$kit_dir/nodes/$n/node.log")
  pid0[$n]=$(last_pid "$n")
  kit_emu exec "$n" -- timeout -s INT "$window" strace -f -qq -e trace=clone,clone3,fork,vfork,execve \
    -e signal=none -o /tmp/idle.trace -p "$pid" >/dev/null 2>&1 &
done
say "tracing rec, cam1 and cam2 for $window s"
wait || true

printf '\n%-6s %-10s %7s %10s %9s %15s %16s\n' node role passes processes execs "processes/pass" "pids allocated"
for n in rec cam1 cam2; do
  allocated=$(($(last_pid "$n") - pid0[$n] - 3))
  kit_emu exec "$n" -- cat /tmp/idle.trace >"$out/$n.trace"
  passes=$(tail -c +"$((logsize[$n] + 1))" "$kit_dir/nodes/$n/node.log" | grep -c '\]loop$' || true)
  role=$([ "$n" = rec ] && echo recorder || ([ "$n" = cam1 ] && echo "repeater" || echo "leaf"))
  awk -v node="$n" -v role="$role" -v passes="$passes" -v cmds="$out/$n.cmds" -v alloc="$allocated" '
    { pid = $1; line = $0 }
    /<unfinished \.\.\.>$/ { pend[pid] = line; next }
    /resumed>/ { line = pend[pid] " " line; delete pend[pid] }
    line ~ /(clone3?|vfork|fork)\(/ && line !~ /CLONE_THREAD/ && line ~ /= [1-9][0-9]*$/ { procs++ }
    line ~ /execve\(/ && line ~ /= 0$/ {
      execs++
      a = line; sub(/^[^[]*\[/, "", a); sub(/\].*$/, "", a); gsub(/"/, "", a); gsub(/, /, " ", a)
      print a >> cmds
    }
    END { printf "%-6s %-10s %7d %10d %9d %15.2f %16d\n", node, role, passes, procs, execs, passes ? procs / passes : 0, alloc }' "$out/$n.trace"
done
for n in rec cam1 cam2; do
  [ -s "$out/$n.cmds" ] || { printf '\n%s: no command executed\n' "$n"; continue; }
  printf '\n%s: commands executed in the window (count, argv)\n' "$n"
  sort "$out/$n.cmds" | uniq -c | sort -rn | head -20
done
