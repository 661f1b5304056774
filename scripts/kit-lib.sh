# Shell helpers for driving an emulated kit with the example applications:
# sourced by scripts/demo.sh and the measurement scripts in bench/.
# Call kit_init BUILD_DIR KIT first; it sets $emu, $kit, $kit_dir.

say() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }
die() { echo "error: $*" >&2; exit 1; }
# Milliseconds since the epoch, and whole seconds (one decimal) between two of them.
now() { date +%s%3N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }
elapsed_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) / 1000 }'; }

kit_init() {  # kit_init BUILD_DIR KIT
  emu_build=$1
  kit=$2
  emu="$emu_build/emulator/corvel-emu"
  recorder_app="$emu_build/examples/corvel-recorder"
  camera_app="$emu_build/examples/corvel-camera"
  ctl_app="$emu_build/examples/corvel-ctl"
  for f in "$emu" "$recorder_app" "$camera_app" "$ctl_app"; do
    [ -x "$f" ] || die "$f is missing (build first)"
  done
  kit_dir=$("$emu" --kit "$kit" dir)
}

kit_emu() { "$emu" --kit "$kit" "$@"; }

# The kit's secrets live in files under the kit's state directory (mode
# 0600), never on a command line or in the output: a random passphrase for
# the recorder network (and the cameras' own access points).
kit_random_hex() { head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'; }
kit_write_secrets() {
  mkdir -p "$kit_dir/secrets"
  chmod 700 "$kit_dir/secrets"
  (umask 077 && kit_random_hex 12 >"$kit_dir/secrets/passphrase" && echo >>"$kit_dir/secrets/passphrase")
}

# Settings of the demo kit: short announcement period, a small disconnect
# limit, status lines every 5 s.
kit_common_flags=(--log-level=1 --status-period=5)

kit_add_recorder() {  # kit_add_recorder NAME X Y [APP FLAGS...]
  local name=$1 x=$2 y=$3
  shift 3
  kit_emu add-recorder "$name" --x "$x" --y "$y" -- "$recorder_app" \
    --passphrase-file="$kit_dir/secrets/passphrase" "${kit_common_flags[@]}" "$@" >/dev/null
}

kit_add_camera() {  # kit_add_camera NAME X Y [APP FLAGS...]
  local name=$1 x=$2 y=$3
  shift 3
  kit_emu add-camera "$name" --x "$x" --y "$y" -- "$camera_app" \
    --passphrase-file="$kit_dir/secrets/passphrase" --announce-period=5 --disconnect-limit=10 \
    "${kit_common_flags[@]}" "$@" >/dev/null
}

kit_ctl() {  # kit_ctl NODE COMMAND...: a control command of the node's application
  kit_emu exec "$1" -- "$ctl_app" "${@:2}"
}

# One line per node: name kind pid x y parent signal level quality channel
# ("-" where there is nothing; pid 0: stopped or its application ended;
# "air" for a router), from the control tool's status and tree.
kit_table() {
  local st tr
  st=$(kit_emu status 2>/dev/null) || return 1
  tr=$(kit_emu tree 2>/dev/null) || return 1
  awk -v tree="$tr" '
    BEGIN {
      n = split(tree, lines, "\n")
      for (i = 1; i <= n; i++) {
        l = lines[i]
        sub(/^[ `-]*/, "", l)
        name = l; sub(/ .*/, "", name)
        lv = "-"; q = "-"
        if (match(l, / level [0-9]+ quality [0-9]+%/)) {
          s = substr(l, RSTART + 7, RLENGTH - 7)
          split(s, p, " "); lv = p[1]; q = p[3]; sub(/%/, "", q)
        }
        level[name] = lv; quality[name] = q
      }
    }
    $1 == "kit" || $1 == "NODE" || $1 == "override" { next }
    # NODE KIND STATE... X Y DRV BSSID CH PARENT SIGNAL; STATE is "pid N",
    # "stopped", "air" (a router) or "app exit N"; SIGNAL is "-" or "N dBm".
    NF >= 10 {
      e = ($NF == "dBm") ? NF - 1 : NF
      name = $1
      state = $3; for (i = 4; i <= e - 7; i++) state = state " " $i
      pid = (state ~ /^pid [0-9]+$/) ? $4 : (state == "air" ? "air" : 0)
      print name, $2, pid, $(e - 6), $(e - 5), $(e - 1), $e, (name in level ? level[name] : "-"), (name in quality ? quality[name] : "-"), $(e - 2)
    }' <<<"$st"
}

kit_field() {  # kit_field NAME COLUMN (1-based, see kit_table)
  kit_table | awk -v n="$1" -v c="$2" '$1 == n { print $c }'
}
kit_level() { kit_field "$1" 8; }
kit_parent_of() { local p; p=$(kit_field "$1" 6); [ "$p" = - ] || echo "$p"; }
kit_children_of() { kit_table | awk -v n="$1" '$6 == n { print $1 }'; }
kit_ap_up() { [ "$(kit_field "$1" 10)" != - ] && [ -n "$(kit_field "$1" 10)" ]; }

# A camera is joined when it is associated to a running parent and its
# beacons carry a hop level (the parent's level + 1); below the deepest
# level (4) its access point must be up too, so that others can join it.
kit_joined_count() {  # kit_joined_count CAMERA...
  kit_table | awk -v list=" $* " '
    { row[NR] = $0; pid[$1] = $3 }
    END {
      for (i = 1; i <= NR; i++) {
        split(row[i], f, " ")
        if (!index(list, " " f[1] " ") || f[6] == "-" || pid[f[6]] == 0) continue
        if (f[8] == "-" || f[8] == 127 || (f[8] < 4 && f[10] == "-")) continue
        n++
      }
      print n + 0
    }'
}

kit_deepest_camera() {  # kit_deepest_camera CAMERA...: the joined camera with the highest level
  kit_table | awk -v list=" $* " '
    index(list, " " $1 " ") && $6 != "-" && $8 ~ /^[0-9]+$/ && $8 != 127 && $8 + 0 > best { best = $8 + 0; name = $1 }
    END { print name }'
}

kit_address() { kit_emu exec "$1" -- ip -4 -o addr show dev br0 2>/dev/null | awk '{ print $4; exit }'; }
kit_has_address() { [ -n "$(kit_address "$1")" ]; }

kit_wait_for() {  # kit_wait_for SECONDS COMMAND...: polls every second
  local limit=$1 t0
  shift
  t0=$(now)
  until "$@"; do
    [ "$(elapsed_s "$t0" "$(now)")" -ge "$limit" ] && return 1
    sleep 1
  done
}

kit_save_logs() {  # kit_save_logs DIR: copies the air's and the nodes' logs
  local dir=$1 f n
  mkdir -p "$dir"
  [ -d "$kit_dir" ] || return 0
  for f in "$kit_dir"/air.log "$kit_dir"/air.out; do [ -f "$f" ] && cp "$f" "$dir/"; done
  for f in "$kit_dir"/nodes/*/node.log; do
    [ -f "$f" ] || continue
    n=$(basename "$(dirname "$f")")
    cp "$f" "$dir/$n.log"
  done
}

# kit_snapshot BASE: the topology as BASE.txt (tree), BASE.dot (Graphviz)
# and BASE.svg (drawn at the nodes' positions; also BASE.dot.svg when the
# dot program is installed).
kit_snapshot() {
  local base=$1 table
  table=$(kit_table)
  {
    echo "kit $kit, $(date '+%Y-%m-%d %H:%M:%S')"
    kit_emu tree
  } >"$base.txt"
  awk '
    BEGIN { print "digraph kit {"; print "  rankdir=BT; node [shape=box, style=rounded, fontname=\"Helvetica\"];" }
    {
      label = $1 "\\n" $2
      if ($8 != "-") label = label "\\nlevel " $8
      style = ($3 == 0 && $2 != "router") ? ", style=\"rounded,dashed\", fontcolor=gray, color=gray" : ""
      if ($2 == "recorder") style = style ", penwidth=2"
      printf "  \"%s\" [label=\"%s\"%s];\n", $1, label, style
      if ($6 != "-") printf "  \"%s\" -> \"%s\" [label=\"%s dBm\"];\n", $1, $6, $7
    }
    END { print "}" }' <<<"$table" >"$base.dot"
  kit_svg <<<"$table" >"$base.svg"
  if command -v dot >/dev/null 2>&1; then dot -Tsvg "$base.dot" -o "$base.dot.svg" || true; fi
}

# An SVG map: nodes at their positions, an arrow from each station to its
# parent with the signal, colour by hop level; stopped nodes grey.
kit_svg() {
  awk '
    { n++; name[n] = $1; kind[n] = $2; pid[n] = $3; x[n] = $4; y[n] = $5; par[n] = $6; sig[n] = $7; lv[n] = $8; idx[$1] = n }
    END {
      minx = maxx = x[1]; miny = maxy = y[1]
      for (i = 1; i <= n; i++) {
        if (x[i] < minx) minx = x[i]; if (x[i] > maxx) maxx = x[i]
        if (y[i] < miny) miny = y[i]; if (y[i] > maxy) maxy = y[i]
      }
      W = 900; H = 600; m = 80
      sx = (maxx > minx) ? (W - 2 * m) / (maxx - minx) : 1
      sy = (maxy > miny) ? (H - 2 * m - 40) / (maxy - miny) : 1
      s = (sx < sy) ? sx : sy
      color["1"] = "#c0392b"; color["2"] = "#2980b9"; color["3"] = "#27ae60"; color["4"] = "#8e44ad"; color["5"] = "#d35400"
      printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"Helvetica,Arial,sans-serif\" font-size=\"13\">\n", W, H
      print "<defs><marker id=\"a\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"7\" markerHeight=\"7\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"#555\"/></marker></defs>"
      print "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>"
      for (i = 1; i <= n; i++) { px[i] = m + (x[i] - minx) * s; py[i] = 40 + m + (maxy - y[i]) * s }
      for (i = 1; i <= n; i++) {
        if (par[i] == "-" || !(par[i] in idx)) continue
        j = idx[par[i]]
        dx = px[j] - px[i]; dy = py[j] - py[i]; d = sqrt(dx * dx + dy * dy); if (d == 0) continue
        x1 = px[i] + dx / d * 24; y1 = py[i] + dy / d * 24; x2 = px[j] - dx / d * 26; y2 = py[j] - dy / d * 26
        printf "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"#555\" stroke-width=\"2\" marker-end=\"url(#a)\"/>\n", x1, y1, x2, y2
        printf "<text x=\"%.0f\" y=\"%.0f\" fill=\"#555\" text-anchor=\"middle\">%s dBm</text>\n", (x1 + x2) / 2, (y1 + y2) / 2 - 6, sig[i]
      }
      for (i = 1; i <= n; i++) {
        c = (lv[i] in color) ? color[lv[i]] : "#7f8c8d"
        dead = (pid[i] == 0 && kind[i] != "router")
        if (dead) c = "#bdc3c7"
        if (kind[i] == "recorder")
          printf "<rect x=\"%.0f\" y=\"%.0f\" width=\"44\" height=\"44\" rx=\"6\" fill=\"%s\"/>\n", px[i] - 22, py[i] - 22, c
        else
          printf "<circle cx=\"%.0f\" cy=\"%.0f\" r=\"22\" fill=\"%s\"%s/>\n", px[i], py[i], c, dead ? " stroke=\"#7f8c8d\" stroke-dasharray=\"4 3\"" : ""
        printf "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\" fill=\"white\" font-weight=\"bold\">%s</text>\n", px[i], py[i] + 5, (lv[i] == "-" || lv[i] == 127) ? "-" : "L" lv[i]
        printf "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">%s%s</text>\n", px[i], py[i] + 40, name[i], dead ? " (stopped)" : ""
      }
      print "<text x=\"20\" y=\"28\" font-size=\"15\">Kit topology: arrows point from each station to its parent; L = hop level (recorder = 1)</text>"
      print "</svg>"
    }'
}
