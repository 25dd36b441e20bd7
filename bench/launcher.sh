#!/usr/bin/env bash
# The launcher against the least WebKitGTK program that shows the same window (bench_minimal_webview:
# one undecorated 480 x 280 window, a page of the launcher's size from an in-memory scheme), side by
# side under a private Xvfb, the two taking turns:
#   1. start-up: from the process start to a viewable 480 x 280 window with the program's title,
#      found the same way for both by polling `xwininfo -root -tree`;
#   2. idle memory, a few seconds after the window is shown: RSS and PSS summed over the program
#      and its descendants (WebKitWebProcess, WebKitNetworkProcess);
#   3. memory and time while a 300 MB game file is installed from a rate-limited nginx on
#      127.0.0.1:8787: by the launcher's own page, and for the baseline by `dovra-tool install`
#      (the same engine) beside the minimal window.
# The idle figures are taken with no update server: the launcher's page shows its failed check.
# Each figure is the median of --runs runs (default 5; 3 for the download). Every process started
# here is stopped by its own pid. BENCH_BUILD=DIR uses programs already built in DIR/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/nginx.sh

runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/launcher.sh [--runs N]" >&2; exit 2 ;;
  esac
done
download_runs=$((runs < 3 ? runs : 3))
idle_seconds=3
port=8787

for need in Xvfb xwininfo nginx curl; do
  command -v "$need" >/dev/null || { DOVRA_SETUP_MINGW_LIBS=0 bash scripts/setup.sh; break; }
done
bin=${BENCH_BUILD:-build/release}/bin
if [ -z "${BENCH_BUILD:-}" ]; then
  cmake --preset release -DCDN_BASE=http://127.0.0.1:8787 >/dev/null
  cmake --build --preset release --target dovra-launcher bench_minimal_webview dovra-tool >/dev/null
fi
launcher=$(realpath "$bin/dovra-launcher")
baseline=$(realpath "$bin/bench_minimal_webview")
tool=$(realpath "$bin/dovra-tool")

# The download's release tree, made once.
data=$PWD/build/bench-data-launcher
src=$data/release
srv=$data/server
if [ ! -f "$data/ready" ]; then
  echo "making the download tree under $data (once)..."
  rm -rf "$data"
  mkdir -p "$src/Game"
  head -c 300000000 /dev/urandom >"$src/Game/big.pak"
  "$tool" manifest build --version 1.0.0 --base-version 1.0.0 --base "$src" --out "$srv" >/dev/null
  touch "$data/ready"
fi

work=$(mktemp -d /tmp/dovra-bench-launcher-XXXXXX)
pids=()       # every long-running process started here
running=""    # the program under measurement, while it runs
cleanup() {
  [ -n "$running" ] && stop_tree "$running"
  nginx_stop "$work/nginx"
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/run" "$work/data" && chmod 700 "$work/run"
Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -1 "$work/display") HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data \
  WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS

# Is a viewable 480x280 top-level window titled TITLE there?
window_shown() {
  local id
  for id in $(xwininfo -root -tree 2>/dev/null | awk -v t="\"$1\":" '
      index($0, t) { for (i = 1; i <= NF; i++) if ($i ~ /^480x280\+/) print $1 }'); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}

# The descendants of PID, found through the parent field of /proc/*/stat (the command name, in
# brackets, may hold spaces, so the fields are counted from its closing bracket).
descendants() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '
    { line = $0; sub(/^.*\) /, "", line); split(line, f, " "); parent[$1] = f[2] }
    END {
      n = 1; queue[1] = root
      for (i = 1; i <= n; i++) for (p in parent) if (parent[p] == queue[i]) { queue[++n] = p; print p }
    }'
}

# "RSS PSS" in KiB summed over PID and its descendants.
tree_memory() {
  local p rss pss total_rss=0 total_pss=0
  for p in "$1" $(descendants "$1"); do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null) || continue
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null) || continue
    total_rss=$((total_rss + ${rss:-0})); total_pss=$((total_pss + ${pss:-0}))
  done
  echo "$total_rss $total_pss"
}

# The names in PID's tree, for the report.
tree_names() {
  local p
  for p in "$1" $(descendants "$1"); do cat "/proc/$p/comm" 2>/dev/null; done | sort | uniq -c |
    awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }'
}

# Stops PID, then whatever of its tree outlives it, each by its own pid.
stop_tree() {
  local p kids
  kids=$(descendants "$1")
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for p in $kids; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.02; done
    kill -9 "$p" 2>/dev/null || true
  done
  running=""
}

# Starts PROGRAM and waits for its window titled TITLE: the seconds that took go to $shown_after;
# the program goes on running, its pid in $running.
start_shown() {
  local program=$1 title=$2 t0 t1 log
  log=$work/$(basename "$program").log
  t0=$EPOCHREALTIME
  "$program" >>"$log" 2>&1 &
  running=$!
  for _ in $(seq 3000); do
    if window_shown "$title"; then
      t1=$EPOCHREALTIME
      shown_after=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
      return 0
    fi
    kill -0 "$running" 2>/dev/null || break
    sleep 0.005
  done
  echo "no window titled $title from $program; its log ends: $(tail -n 3 "$log")" >&2
  return 1
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
row() {  # LABEL UNIT LAUNCHER BASELINE
  printf '%-40s launcher %8s %-3s  baseline %8s %-3s  ratio %s\n' "$1" "$3" "$2" "$4" "$2" "$(ratio "$3" "$4")"
}

sides=(launcher baseline)
declare -A program=([launcher]=$launcher [baseline]=$baseline)
declare -A title=([launcher]=Dovra [baseline]=bench-minimal-webview)
declare -A start rss pss names

echo "display $DISPLAY; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $runs runs, median"
# One untimed start of each first: both then find their files in the page cache, and the launcher
# its data folder made.
for side in "${sides[@]}"; do
  start_shown "${program[$side]}" "${title[$side]}"
  sleep 1
  stop_tree "$running"
done

for i in $(seq 1 "$runs"); do
  for side in "${sides[@]}"; do
    start_shown "${program[$side]}" "${title[$side]}"
    start[$side]+=" $shown_after"
    sleep "$idle_seconds"
    read -r r p < <(tree_memory "$running")
    rss[$side]+=" $r"; pss[$side]+=" $p"
    names[$side]=$(tree_names "$running")
    stop_tree "$running"
  done
done
for side in "${sides[@]}"; do echo "$side processes: ${names[$side]}"; done
row "start to window shown" s "$(median ${start[launcher]})" "$(median ${start[baseline]})"
row "idle RSS (program + WebKit children)" MiB "$(mib "$(median ${rss[launcher]})")" "$(mib "$(median ${rss[baseline]})")"
row "idle PSS (program + WebKit children)" MiB "$(mib "$(median ${pss[launcher]})")" "$(mib "$(median ${pss[baseline]})")"

# During a download. The launcher's page installs the game itself, from nginx on 127.0.0.1:8787 (the
# launcher's build-time server) into its empty data folder; the baseline is the minimal window with
# the same engine beside it as `dovra-tool install`, the two processes' trees summed.
rate=30m   # nginx's limit for each response: the 300 MB file then takes about 10 s
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if port_busy "$port"; then
  echo "127.0.0.1:$port, the launcher's update server, is taken: stop what listens there" >&2
  exit 1
fi
nginx_start "$srv" "$port" "$work/nginx" "$rate"
sleep 0.2
kill -0 "$(cat "$work/nginx/server.pid")" 2>/dev/null &&
  curl -sf -o /dev/null "http://127.0.0.1:$port/client/windows/manifest.json" ||
  { echo "our nginx is not serving on 127.0.0.1:$port" >&2; exit 1; }
declare -A dl_rss dl_pss dl_secs
# Samples the summed tree memory of the given pids every 0.25 s while `done_yet` fails, at most
# 180 s; the highest figures go to $max_r and $max_p.
sample_until() {
  local done_yet=$1 r p sr sp q
  shift
  max_r=0 max_p=0
  for _ in $(seq 720); do
    $done_yet && return 0
    sr=0 sp=0
    for q in "$@"; do read -r r p < <(tree_memory "$q"); sr=$((sr + r)); sp=$((sp + p)); done
    [ "$sr" -gt "$max_r" ] && max_r=$sr
    [ "$sp" -gt "$max_p" ] && max_p=$sp
    sleep 0.25
  done
  echo "the download did not end within 180 s" >&2
  return 1
}
launcher_installed() { [ -f "$XDG_DATA_HOME/Dovra/version.json" ]; }
tool_ended() { ! kill -0 "$installer" 2>/dev/null; }
for i in $(seq 1 "$download_runs"); do
  rm -rf "$XDG_DATA_HOME/Dovra"
  t0=$EPOCHREALTIME
  start_shown "$launcher" Dovra
  sample_until launcher_installed "$running"
  dl_secs[launcher]+=" $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
  dl_rss[launcher]+=" $max_r"; dl_pss[launcher]+=" $max_p"
  stop_tree "$running"

  rm -rf "$work/install"
  t0=$EPOCHREALTIME
  start_shown "$baseline" bench-minimal-webview
  "$tool" install --root "$work/install" --cdn-base "http://127.0.0.1:$port" >"$work/install.out" 2>&1 &
  installer=$!
  pids+=("$installer")
  sample_until tool_ended "$running" "$installer"
  wait "$installer" || { echo "install failed: $(tail -n 3 "$work/install.out")" >&2; exit 1; }
  unset 'pids[-1]'
  tail -n 1 "$work/install.out" | grep -q download:complete ||
    { echo "install did not complete: $(tail -n 1 "$work/install.out")" >&2; exit 1; }
  dl_secs[baseline]+=" $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
  dl_rss[baseline]+=" $max_r"; dl_pss[baseline]+=" $max_p"
  stop_tree "$running"
done
nginx_stop "$work/nginx"
echo "during a download ($download_runs runs; 300 MB at $rate/s from nginx on 127.0.0.1:$port; highest sample every 0.25 s;" \
  "baseline = minimal window + dovra-tool install):"
row "start to installed" s "$(median ${dl_secs[launcher]})" "$(median ${dl_secs[baseline]})"
row "RSS while downloading" MiB "$(mib "$(median ${dl_rss[launcher]})")" "$(mib "$(median ${dl_rss[baseline]})")"
row "PSS while downloading" MiB "$(mib "$(median ${dl_pss[launcher]})")" "$(mib "$(median ${dl_pss[baseline]})")"
