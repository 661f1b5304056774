#!/usr/bin/env bash
# The kit demo: builds the library, the emulator and the example applications,
# starts an emulated kit (one recorder, six cameras; some cameras reach the
# recorder only through a repeating camera), shows the tree forming live,
# proves that the deepest camera reaches the recorder by IP, kills a
# repeater, shows the network heal, and leaves a picture of the topology
# (text, Graphviz .dot and SVG) in out/demo/. Everything the demo started is
# taken down when it ends, fails or is interrupted.
#
# Usage: sudo scripts/demo.sh
# Environment: CORVEL_BUILD_DIR (default build/), CORVEL_JOBS (2),
#   CORVEL_DEMO_KIT (kit name, default "demo"), CORVEL_DEMO_OUT (out/demo),
#   CORVEL_DEMO_TIMEOUT (seconds to wait for each phase, default 240),
#   CORVEL_DEMO_KEEP=1 (leave the kit running at the end).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVEL_BUILD_DIR:-$root/build}
jobs=${CORVEL_JOBS:-2}
kit=${CORVEL_DEMO_KIT:-demo}
out=${CORVEL_DEMO_OUT:-$root/out/demo}
timeout=${CORVEL_DEMO_TIMEOUT:-240}
# shellcheck source=scripts/kit-lib.sh
. "$root/scripts/kit-lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (namespaces, interfaces, mounts): sudo $0" >&2
  exit 1
fi

say "installing what the build needs"
"$root/scripts/setup-deps.sh"
say "building into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target corvel-recorder corvel-camera corvel-ctl \
  corvel-emu corvel-air corvel-emu-init corvel_emu_driver corvel_emu_bin

kit_init "$build" "$kit"
mkdir -p "$out"

finish() {
  local rc=$?
  trap - EXIT INT TERM
  if [ "${kit_started:-0}" = 1 ]; then
    kit_save_logs "$out/logs" || true
    if [ "${CORVEL_DEMO_KEEP:-0}" = 1 ] && [ "$rc" = 0 ]; then
      say "kit $kit left running: $emu --kit $kit tree; take it down with: $emu --kit $kit down --purge"
    else
      say "taking the kit down"
      kit_emu down --purge >/dev/null 2>&1 || true
    fi
  fi
  [ "$rc" = 0 ] || echo "demo: failed (status $rc); node logs are in $out/logs" >&2
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------------------
# The kit. Signal: -30 dBm at 1 m, exponent 3, nothing heard below -90 dBm
# (about 100 m). Positions in metres; the overrides are walls that block a
# pair completely, so that some cameras must go through a repeater:
#
#              cam5 (0,30)
#               |
#              cam2 (0,15)
#               |
#   cam6 ---- REC (0,0) ---- cam1 (15,0) ---- cam3 (30,0) ---- cam4 (45,0)
#  (-15,0)
#
#   walls: cam3 and cam5 do not hear the recorder; cam4 hears only cam3
# Expected: cam1, cam2, cam6 at level 2; cam3 (under cam1) and cam5 (under
# cam2) at level 3; cam4 (under cam3) at level 4. Killing cam1 leaves cam3
# one other parent it hears (cam2, 34 m); cam4 follows cam3.
# ---------------------------------------------------------------------------
say "starting kit $kit"
kit_emu down --purge >/dev/null 2>&1 || true
kit_started=1
kit_emu up
kit_write_secrets

cameras=(cam1 cam2 cam3 cam4 cam5 cam6)
declare -A pos=([rec]="0 0" [cam1]="15 0" [cam2]="0 15" [cam3]="30 0" [cam4]="45 0" [cam5]="0 30" [cam6]="-15 0")
walls=("rec cam3" "rec cam5" "rec cam4" "cam1 cam4" "cam2 cam4" "cam5 cam4" "cam6 cam4")

t_start=$(now)
read -r x y <<<"${pos[rec]}"
kit_add_recorder rec "$x" "$y" --ssid=corvel-demo --channel=6
say "recorder started; waiting for its access point"
kit_wait_for "$timeout" kit_ap_up rec || die "the recorder's access point did not come up"
t_ap=$(now)
say "recorder access point up after $(elapsed "$t_start" "$t_ap") s"

# Each wall goes in as soon as both of its nodes exist: a camera's first
# scan comes several seconds after its start.
added=" rec "
for cam in "${cameras[@]}"; do
  read -r x y <<<"${pos[$cam]}"
  kit_add_camera "$cam" "$x" "$y"
  added+="$cam "
  for w in "${walls[@]}"; do
    read -r a b <<<"$w"
    [ "$a" = "$cam" ] || [ "$b" = "$cam" ] || continue
    [[ $added == *" $a "* && $added == *" $b "* ]] || continue
    kit_emu link "$a" "$b" -95 >/dev/null
  done
done
say "${#cameras[@]} cameras started; the tree forms (tree every 3 s)"

# watch_tree SECONDS: prints the tree whenever it changes (checked every
# 3 s) until every camera of $cameras is joined in two checks in a row; sets
# $t_all to the time of the first of the two.
watch_tree() {
  local limit=$1 t0 t last="" cur joined
  t0=$(now)
  t_all=""
  while :; do
    t=$(now)
    cur=$(kit_emu tree 2>&1 || true)
    joined=$(kit_joined_count "${cameras[@]}")
    if [ "$cur" != "$last" ]; then
      printf '\n--- t=%ss, %s/%s cameras joined ---\n%s\n' "$(elapsed "$t0" "$t")" "$joined" "${#cameras[@]}" "$cur"
      last=$cur
    fi
    if [ "$joined" -ge "${#cameras[@]}" ]; then
      [ -n "$t_all" ] && return 0
      t_all=$t
    else
      t_all=""
    fi
    [ "$(elapsed_s "$t0" "$(now)")" -ge "$limit" ] && return 1
    sleep 3
  done
}

watch_tree "$timeout" || die "not every camera joined within ${timeout} s"
t_joined=$t_all
say "all ${#cameras[@]} cameras joined $(elapsed "$t_ap" "$t_joined") s after the recorder's access point came up"
kit_snapshot "$out/formed"
say "topology written: $out/formed.txt, $out/formed.dot, $out/formed.svg"

# ---------------------------------------------------------------------------
# Connectivity: the deepest camera takes an address by DHCP through its
# repeaters and reaches the recorder (10.77.0.1) by IP.
# ---------------------------------------------------------------------------
deepest=$(kit_deepest_camera "${cameras[@]}")
level=$(kit_level "$deepest")
say "deepest camera: $deepest at level $level; waiting for its DHCP lease"
kit_wait_for 60 kit_has_address "$deepest" || die "$deepest got no address"
say "$deepest: $(kit_address "$deepest")"
say "$deepest pings the recorder through $((level - 2)) repeater(s):"
kit_emu exec "$deepest" -- busybox ping -c 3 -W 2 10.77.0.1 || die "$deepest does not reach the recorder"

# A camera scans only for the devices in its paired-device table, which the
# announcements fill (every node's table holds the six others).
tables_full() {
  local c n
  for c in "${cameras[@]}"; do
    n=$(kit_ctl "$c" paired 2>/dev/null | sed -n 's/^OK \([0-9]*\) paired.*/\1/p')
    [ "${n:-0}" -ge "${#cameras[@]}" ] || return 1
  done
}
say "waiting for the announcements to fill every paired-device table"
if kit_wait_for 120 tables_full; then
  say "every camera knows the other ${#cameras[@]} nodes"
else
  say "warning: some tables are still incomplete"
fi

# ---------------------------------------------------------------------------
# Kill a repeater and watch the network heal.
# ---------------------------------------------------------------------------
victim=$(kit_parent_of "$(kit_parent_of "$deepest")")
[ -n "$victim" ] && [ "$victim" != rec ] || victim=$(kit_parent_of "$deepest")
say "killing repeater $victim (children: $(kit_children_of "$victim" | tr '\n' ' '))"
t_kill=$(now)
kit_emu kill "$victim"
remaining=()
for c in "${cameras[@]}"; do [ "$c" = "$victim" ] || remaining+=("$c"); done
cameras=("${remaining[@]}")
watch_tree "$timeout" || die "the network did not heal within ${timeout} s"
t_healed=$t_all
say "healed: every remaining camera joined again $(elapsed "$t_kill" "$t_healed") s after $victim died"
kit_snapshot "$out/healed"

deepest=$(kit_deepest_camera "${cameras[@]}")
say "deepest camera now: $deepest at level $(kit_level "$deepest"); waiting for its address"
kit_wait_for 90 kit_has_address "$deepest" || die "$deepest got no address after the heal"
kit_emu exec "$deepest" -- busybox ping -c 3 -W 2 10.77.0.1 || die "$deepest does not reach the recorder after the heal"

cat <<EOF

=== summary ===
recorder access point up ....... $(elapsed "$t_start" "$t_ap") s after start
all 6 cameras joined ........... $(elapsed "$t_ap" "$t_joined") s after the recorder's access point
network healed ................. $(elapsed "$t_kill" "$t_healed") s after $victim died
topology (formed) .............. $out/formed.txt .dot .svg
topology (healed) .............. $out/healed.txt .dot .svg
node logs ...................... $out/logs/
EOF
