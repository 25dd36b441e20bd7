#!/usr/bin/env bash
# The real launcher under a private Xvfb: one 480 x 280 window titled Dovra appears once the setup
# hook has run; a second start exits 0 and leaves one window; after SIGKILL of the first, a new
# start works. Every process is stopped by its own pid.
set -u
launcher=$1
work=$(mktemp -d /tmp/dovra-launcher-test-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
pass=0; failed=0
check() { if [ "$2" == "$3" ]; then pass=$((pass + 1)); else failed=$((failed + 1)); printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"; fi; }

mkdir -p "$work/home" "$work/run" "$work/data" && chmod 700 "$work/run"
Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=:$(head -1 "$work/display")
export DISPLAY=$display HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data \
  WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 ASAN_OPTIONS=detect_leaks=0

# The viewable top-level windows titled "Dovra", as "WIDTHxHEIGHT" lines.
dovra_windows() {
  xwininfo -root -tree 2>/dev/null | awk '/"Dovra"/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) { split($i, g, "+"); print $1, g[1] } }' |
    while read -r id size; do
      xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$size"
    done
}
wait_windows() {  # COUNT: waits up to 30 s for that many viewable windows
  for _ in $(seq 300); do [ "$(dovra_windows | wc -l)" -eq "$1" ] && return 0; sleep 0.1; done
  return 1
}

"$launcher" >"$work/first.log" 2>&1 &
first=$!; pids+=($first)
wait_windows 1; check "first start shows one window" "480x280" "$(dovra_windows | tr '\n' ' ' | sed 's/ $//')"
check "setup hook made the install id" "yes" "$([ -s "$work/data/Dovra/install-id.json" ] && echo yes || echo no)"

timeout 30 "$launcher" >"$work/second.log" 2>&1; rc=$?
check "second start exits 0" "0" "$rc"
sleep 0.5
check "still one window" "1" "$(dovra_windows | wc -l)"

kill -9 "$first"; wait "$first" 2>/dev/null
wait_windows 0
"$launcher" >"$work/third.log" 2>&1 &
third=$!; pids+=($third)
wait_windows 1; check "a start after SIGKILL of the first works" "1" "$(dovra_windows | wc -l)"
check "the new start is still running" "yes" "$(kill -0 "$third" 2>/dev/null && echo yes || echo no)"

echo "launcher window: $pass passed, $failed failed"
[ "$failed" -eq 0 ]
