#!/usr/bin/env bash
# One-key pairing run duration and smart-link capture rate, in a kit of a
# recorder and a camera 10 m apart.
#   pairing: both nodes press the pairing button at the same time
#            (corvel-ctl pair P); the wall time of each run, for P = 1, 5, 10
#            passes. Registration by announcement is off, and both tables are
#            emptied before each run, so every run pairs one new device.
#   smart link: the camera goes to monitor mode on channel 9; FRAMES 60-byte
#            frames are injected there, one control-tool call each (that call
#            bounds the offered rate); captured = the application's
#            "frames seen" counter (its packet callback).
# Usage: sudo bench/pairing-smartlink.sh [FRAMES=500]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=${1:-500}
# shellcheck source=scripts/kit-lib.sh
. "$root/scripts/kit-lib.sh"
[ "$(id -u)" -eq 0 ] || die "run as root"
kit_init "${CORVEL_BUILD_DIR:-$root/build}" "${CORVEL_BENCH_KIT:-bench-pair}"
trap 'kit_emu down --purge >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM

kit_emu down --purge >/dev/null 2>&1 || true
kit_emu up >/dev/null
kit_write_secrets
kit_add_recorder rec 0 0
kit_add_camera cam 10 0
ctl_up() { kit_ctl "$1" status >/dev/null 2>&1; }
for n in rec cam; do
  kit_wait_for 60 ctl_up "$n" || die "$n does not answer"
  kit_ctl "$n" net-pairing off >/dev/null
done
cam_joined() { [ "$(kit_joined_count cam)" = 1 ]; }
kit_wait_for 180 cam_joined || die "the camera did not join"
say "camera joined; pairing runs"

for passes in 1 5 10; do
  for n in rec cam; do kit_ctl "$n" unpair all >/dev/null; done
  t0=$(now)
  (kit_ctl rec pair "$passes" >/tmp/bench-pair-rec.$$; echo "$(now)" >>/tmp/bench-pair-rec.$$) &
  (kit_ctl cam pair "$passes" >/tmp/bench-pair-cam.$$; echo "$(now)" >>/tmp/bench-pair-cam.$$) &
  wait
  for n in rec cam; do
    f=/tmp/bench-pair-$n.$$
    printf 'pair %2d passes on %-3s: %5s s  %s\n' "$passes" "$n" "$(elapsed "$t0" "$(tail -1 "$f")")" "$(grep -m1 '^OK' "$f" || head -1 "$f")"
    rm -f "$f"
  done
  kit_wait_for 180 cam_joined || die "the camera did not rejoin after pairing"
done

say "smart link: $frames frames on channel 9"
kit_ctl cam smartlink-start channel=9 >/dev/null
in_monitor() { kit_emu tree | grep -q 'monitor ch 9'; }
kit_wait_for 30 in_monitor || die "the camera is not in monitor mode on channel 9"
frame_tail=$(printf '%088d' 0)
t0=$(now)
for i in $(seq 0 $((frames - 1))); do
  kit_emu inject cam 9 "ffffffffffff02000000000188b5$(printf '%08x' "$i")$frame_tail" >/dev/null
done
t1=$(now)
sleep 3
seen=$(kit_ctl cam status | sed -n 's/.*frames seen \([0-9]*\).*/\1/p')
awk -v n="$frames" -v s="$seen" -v a="$t0" -v b="$t1" 'BEGIN {
  printf "smart link: %d of %d frames captured (%.1f%%), offered at %.0f frames/s over %.1f s\n", s, n, 100 * s / n, n / ((b - a) / 1000), (b - a) / 1000 }'
t0=$(now)
kit_ctl cam smartlink-stop >/dev/null
kit_wait_for 180 cam_joined || die "the camera did not return to its network"
echo "smart link: back on the network $(elapsed "$t0" "$(now)") s after smartlink-stop"
