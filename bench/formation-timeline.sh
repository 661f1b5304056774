#!/usr/bin/env bash
# Per-camera timeline of a formation, from the logs of an emulated kit: the
# air's log (node started, association, access point up, beacon payload with
# its level) and each camera's library log (first search for a parent,
# candidate found, link up; the library's Error/Warning lines, so
# --log-level=1 is enough). Times in seconds from the recorder's access point
# up (the first one in the air's log), or from the first camera's start when
# the cameras were powered later; "started" is the library's initialisation.
#   bench/formation-timeline.sh DIR
# DIR: a kit's state directory (air.log, nodes/NAME/node.log) or a directory
# of saved logs (air.log, NAME.log), as kit_save_logs writes them.
set -euo pipefail
dir=${1:?usage: formation-timeline.sh KIT_STATE_DIR_OR_LOG_DIR}
[ -f "$dir/air.log" ] || { echo "no air.log in $dir" >&2; exit 1; }

# Library lines: "[YYYY-MM-DD HH:MM:SS.mmm][corvel:...]...[Level]text".
lib_events() {  # lib_events NAME LOGFILE: "NAME event HH:MM:SS.mmm"
  awk -v n="$1" '
    function t() { return substr($0, 13, 12) }
    /^\[[0-9-]+ [0-9:.]+\]\[corvel/ {
      if (!st && index($0, "libcorvel version")) { print n, "started", t(); st = 1 }
      if (!go && index($0, "]ON GO")) { print n, "scan", t(); go = 1 }
      if (!cand && index($0, "]CONNECT ssid = ")) { print n, "candidate", t(); cand = 1 }
      if (!up && index($0, "]Connecting,LinkStatus")) { print n, "linkup", t(); up = 1 }
    }' "$2"
}

{
  # Air lines: "HH:MM:SS.mmm NAME: what".
  awk '
    { name = $2; sub(/:$/, "", name) }
    / access point up on channel / && !(name in apup) { apup[name] = $1; if (!rec) { rec = 1; print "-", "origin", $1 } }
    / associated with / && !(name in assoc) { assoc[name] = $1; print name, "associated", $1 }
    # Own access point: the first start after the association, or kept.
    / access point up on channel / && (name in assoc) && !(name in ownap) { ownap[name] = 1; print name, "ownap", $1 }
    / user data set .*level / && (name in assoc) && !(name in adv) {
      lv = $0; sub(/.*level /, "", lv); sub(/ .*/, "", lv)
      if (lv + 0 < 127) { adv[name] = 1; print name, "level", $1, lv }
    }' "$dir/air.log"
  for f in "$dir"/nodes/*/node.log "$dir"/*.log; do
    [ -f "$f" ] || continue
    case $f in */air.log) continue ;; esac
    n=$(basename "$f" .log)
    [ "$n" = node ] && n=$(basename "$(dirname "$f")")
    lib_events "$n" "$f"
  done
} | awk '
  function sec(s,   p) { split(s, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
  $2 == "origin" { origin = sec($3); next }
  { if (!($1 in seen)) { seen[$1] = 1; names[++n] = $1 } ev[$1, $2] = sec($3); if ($2 == "level") lvl[$1] = $4 }
  END {
    # Cameras powered after the recorder was up: count from the first of them.
    first = -1
    for (i = 1; i <= n; i++) if (((names[i], "scan") in ev) && (first < 0 || ev[names[i], "started"] < first)) first = ev[names[i], "started"]
    if (first > origin) origin = first
    split("started scan candidate associated linkup ownap level", cols, " ")
    printf "%-10s %8s %8s %10s %11s %8s %8s %9s %s\n", "camera", "started", "1st scan", "candidate", "associated", "link up", "own AP", "advert.", "level"
    for (i = 1; i <= n; i++) {
      c = names[i]
      if (!((c, "scan") in ev)) continue  # the recorder and other nodes without a parent search
      line = sprintf("%-10s", c)
      for (k = 1; k <= 7; k++) {
        w = (k == 3 ? 10 : k == 4 ? 11 : k == 7 ? 9 : 8)
        v = ((c, cols[k]) in ev) ? sprintf("%.1f", ev[c, cols[k]] - origin) : "-"
        if (k == 6 && !((c, "ownap") in ev) && ((c, "associated") in ev)) v = "kept"
        line = line sprintf(" %*s", w, v)
      }
      printf "%s %s\n", line, (c in lvl) ? lvl[c] : "-"
    }
  }' | { IFS= read -r head; echo "$head"; sort -k5,5n; }
