#!/usr/bin/env bash
# Formation, heal and recorder restart of a 14-camera, 4-level kit, RUNS
# times, with the example applications at their default settings:
#
#   formation: all 14 cameras powered at once (as an installer would), the
#              recorder's access point already up -> all 14 cameras joined
#   heal:      once every camera holds an address (steady state), a level-2
#              repeater killed (its child at level 3 and its grandchild at
#              level 4 orphaned) -> the 13 others joined again
#   restart:   the recorder's application killed and started again (its node
#              restarted) -> the 13 cameras joined again
#
# A camera counts as joined when it is associated with a running parent, its
# beacons carry its hop level, and (above the deepest level, 4) its access
# point is up; "all joined" is checked every 0.2 s and must still hold 1 s
# later, and the time is that of the first check. After each run the per-camera timeline of its
# formation (bench/formation-timeline.sh) is printed.
#
# The kit: the recorder in the middle, five arms 72 degrees apart with
# cameras at 15, 30 and 45 m (the fifth arm has two; camera cAD sits on arm
# A at D x 15 m). Walls (pair overrides
# at -95 dBm): the 30 m cameras hear neither the recorder nor each other,
# the 45 m cameras hear only the 30 m camera of their arm. So 15 m cameras are at level 2, 30
# m at level 3 (an orphaned one hears the 15 m camera of the next arms at
# ~29 m), 45 m at level 4.
#
# Usage: sudo bench/kit14-figures.sh [RUNS=3]
# Environment: CORVEL_BUILD_DIR (default build/), CORVEL_BENCH_KIT (bench-k14),
#   CORVEL_BENCH_OUT (directory for each run's logs; default: a temp dir).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
# shellcheck source=scripts/kit-lib.sh
. "$root/scripts/kit-lib.sh"
[ "$(id -u)" -eq 0 ] || die "run as root"
kit_init "${CORVEL_BUILD_DIR:-$root/build}" "${CORVEL_BENCH_KIT:-bench-k14}"
tmp=$(mktemp -d)
out=${CORVEL_BENCH_OUT:-$tmp}
mkdir -p "$out"
trap 'kit_emu down --purge >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

cameras=()
declare -A pos
for arm in 0 1 2 3 4; do
  for d in 15 30 45; do
    [ "$arm" = 4 ] && [ "$d" = 45 ] && continue
    c="c$arm$((d / 15))"
    cameras+=("$c")
    pos[$c]=$(awk -v a="$arm" -v d="$d" 'BEGIN { r = a * 72 * 3.14159265 / 180; printf "%.1f %.1f", d * cos(r), d * sin(r) }')
  done
done
walls=()
for c in "${cameras[@]}"; do
  case $c in
    c?2)
      walls+=("rec $c")
      for o in "${cameras[@]}"; do
        [[ $o == c?2 && $o > $c ]] && walls+=("$o $c")
      done ;;
    c?3)
      for o in rec "${cameras[@]}"; do
        [ "$o" = "$c" ] || [ "$o" = "${c%3}2" ] || walls+=("$o $c")
      done ;;
  esac
done

# wait_joined SECONDS CAMERA...: sets t_all to the first check (every 0.2 s)
# in which every listed camera is joined, confirmed by a second check 1 s
# later.
wait_joined() {
  local limit=$1 t0 t
  shift
  t0=$(now)
  t_all=""
  while :; do
    t=$(now)
    if [ "$(kit_joined_count "$@")" -ge "$#" ]; then
      if [ -z "$t_all" ]; then
        t_all=$t
      elif [ "$((t - t_all))" -ge 1000 ]; then
        return 0
      fi
    else
      t_all=""
      # CORVEL_BENCH_DEBUG=1: every failed check's table goes to not-joined.txt.
      [ -z "${CORVEL_BENCH_DEBUG:-}" ] || kit_table | awk -v t="$t" -v list=" $* " \
        'index(list, " " $1 " ") { printf "%s %s\n", t, $0 }' >>"$out/not-joined.txt"
    fi
    [ "$(elapsed_s "$t0" "$(now)")" -ge "$limit" ] && return 1
    sleep 0.2
  done
}

# wait_addressed SECONDS CAMERA...: steady state, every listed camera holds
# an address on its bridge (DHCP through the tree).
wait_addressed() {
  local limit=$1 t0 c missing
  shift
  t0=$(now)
  while :; do
    missing=0
    for c in "$@"; do kit_has_address "$c" || { missing=1; break; }; done
    [ "$missing" = 0 ] && return 0
    [ "$(elapsed_s "$t0" "$(now)")" -ge "$limit" ] && return 1
    sleep 0.5
  done
}

for i in $(seq 1 "$runs"); do
  kit_emu down --purge >/dev/null 2>&1 || true
  kit_emu up >/dev/null
  kit_write_secrets
  kit_common_flags=(--log-level=1 --status-period=0)
  kit_add_recorder rec 0 0 --channel=6
  kit_wait_for 120 kit_ap_up rec || die "run $i: the recorder's access point did not come up"
  t_ap=$(now)
  # Every camera's node is made first, its application held back until a
  # common start time, so that the walls are in before anyone scans and all
  # fourteen applications start at once.
  rm -f "$kit_dir/go"
  for c in "${cameras[@]}"; do
    read -r x y <<<"${pos[$c]}"
    kit_emu add-camera "$c" --x "$x" --y "$y" -- /bin/sh -c \
      'while [ ! -e "$0" ]; do sleep 0.05; done; exec "$@"' "$kit_dir/go" \
      "$camera_app" --passphrase-file="$kit_dir/secrets/passphrase" "${kit_common_flags[@]}" >/dev/null &
  done
  wait
  for w in "${walls[@]}"; do
    read -r a b <<<"$w"
    kit_emu link "$a" "$b" -95 >/dev/null
  done
  touch "$kit_dir/go"
  t_ap=$(now)
  wait_joined 300 "${cameras[@]}" || { kit_emu tree >&2; die "run $i: not every camera joined"; }
  formation=$(elapsed "$t_ap" "$t_all")
  kit_save_logs "$out/run$i-formation"
  levels=$(kit_table | awk '$8 ~ /^[0-9]+$/ && $8 < 127 { n[$8]++ } END { for (l = 1; l <= 6; l++) if (l in n) printf "L%d:%d ", l, n[l] }')

  # The heal is measured from steady state: every camera addressed.
  wait_addressed 120 "${cameras[@]}" || echo "run $i: not every camera was addressed after 120 s" >&2

  # The victim: a level-2 camera with a child that has a child of its own.
  victim=$(kit_table | awk '{ par[$1] = $6; lv[$1] = $8 }
    END { for (z in par) { y = par[z]; x = par[y]; if (x != "" && x != "-" && lv[x] == 2) { print x; exit } } }')
  [ -n "$victim" ] || die "run $i: no level-2 camera with a grandchild"
  orphans=$(kit_table | awk -v v="$victim" '{ par[$1] = $6 } END { for (c in par) if (par[c] == v || par[par[c]] == v) printf "%s ", c }')
  t_kill=$(now)
  kit_emu kill "$victim" >/dev/null
  rest=()
  for c in "${cameras[@]}"; do [ "$c" = "$victim" ] || rest+=("$c"); done
  wait_joined 300 "${rest[@]}" || { kit_emu tree >&2; die "run $i: the network did not heal"; }
  heal=$(elapsed "$t_kill" "$t_all")

  t_kill=$(now)
  kit_emu restart rec >/dev/null
  sleep 2  # the old association must be seen as lost before "joined" means joined again
  wait_joined 300 "${rest[@]}" || { kit_emu tree >&2; die "run $i: the cameras did not join the restarted recorder"; }
  restart=$(elapsed "$t_kill" "$t_all")
  kit_save_logs "$out/run$i"
  echo "run $i: formation $formation s ($levels), heal $heal s (killed $victim: $orphans), recorder restart $restart s"
  echo "$formation $heal $restart" >>"$tmp/figures"
  if [ "$i" = 1 ]; then
    echo "timeline of the formation of run 1 (s from the recorder's access point up):"
    "$root/bench/formation-timeline.sh" "$out/run1-formation"
  fi
done
kit_emu down --purge >/dev/null 2>&1 || true
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%s s (min %s, max %s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "median of $runs runs: formation $(cut -d' ' -f1 "$tmp/figures" | median)"
echo "                      heal $(cut -d' ' -f2 "$tmp/figures" | median)"
echo "                      recorder restart $(cut -d' ' -f3 "$tmp/figures" | median)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
