#!/usr/bin/env bash
# One-key pairing run duration and smart-link capture rate, in a kit of a
# recorder and a camera 10 m apart.
#   pairing: both nodes press the pairing button at the same time
#            (corvel-ctl pair P); the wall time of each run, for P = 1, 5, 10
#            passes. Registration by announcement is off, and both tables are
#            emptied before each run, so every run pairs one new device.
#   smart link: the camera goes to monitor mode on channel 9; FRAMES 60-byte
#            frames are injected there, one control-tool call each (that call
#            bounds the offered rate); captured = distinct injected frames
#            in the pcap file the application's packet callback writes.
#            Then, when bench/inject_burst is built, 10 x FRAMES frames as
#            fast as the air takes them.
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
kit_ctl cam smartlink-start channel=9 pcap=/tmp/bench.pcap >/dev/null
in_monitor() { kit_emu tree | grep -q 'monitor ch 9'; }
kit_wait_for 30 in_monitor || die "the camera is not in monitor mode on channel 9"
frame_tail=$(printf '%088d' 0)
# captured FIRST LAST: distinct injected frames with counters FIRST..LAST in
# the capture file (source 02:00:00:00:00:01, EtherType 88b5); other traffic
# is left out.
captured() {
  kit_emu exec cam -- od -An -v -tx1 -w1 /tmp/bench.pcap | awk -v lo="$1" -v hi="$2" '
    function hex(h) { return index("0123456789abcdef", substr(h, 1, 1)) * 16 - 17 + index("0123456789abcdef", substr(h, 2, 1)) }
    {
      win = win $1
      if (length(win) > 24) win = substr(win, length(win) - 23)
      if (length(win) == 24 && substr(win, 1, 16) == "02000000000188b5") {
        k = ((hex(substr(win, 17, 2)) * 256 + hex(substr(win, 19, 2))) * 256 + hex(substr(win, 21, 2))) * 256 + hex(substr(win, 23, 2))
        if (k >= lo && k <= hi && !(k in seen)) { seen[k] = 1; n++ }
      }
    }
    END { print n + 0 }'
}
t0=$(now)
for i in $(seq 0 $((frames - 1))); do
  kit_emu inject cam 9 "ffffffffffff02000000000188b5$(printf '%08x' "$i")$frame_tail" >/dev/null
done
t1=$(now)
sleep 3
seen=$(captured 0 $((frames - 1)))
awk -v n="$frames" -v s="$seen" -v a="$t0" -v b="$t1" 'BEGIN {
  printf "smart link, one control-tool call per frame: %d of %d frames captured (%.1f%%), offered at %.0f frames/s\n", s, n, 100 * s / n, n / ((b - a) / 1000) }'
# A burst straight on the air's socket (bench/inject_burst, built with
# -DCORVEL_BUILD_BENCH=ON).
burst_tool="${CORVEL_BUILD_DIR:-$root/build}/bench/inject_burst"
if [ -x "$burst_tool" ]; then
  burst=$((frames * 10))
  "$burst_tool" "$kit_dir" cam 9 "$burst" "$frames" | sed 's/^/smart link burst: /'
  sleep 3
  seen=$(captured "$frames" $((frames + burst - 1)))
  awk -v n="$burst" -v s="$seen" 'BEGIN { printf "smart link burst: %d of %d frames captured (%.1f%%)\n", s, n, 100 * s / n }'
fi
t0=$(now)
kit_ctl cam smartlink-stop >/dev/null
kit_wait_for 180 cam_joined || die "the camera did not return to its network"
echo "smart link: back on the network $(elapsed "$t0" "$(now)") s after smartlink-stop"
