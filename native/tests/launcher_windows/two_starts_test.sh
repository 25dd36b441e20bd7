#!/usr/bin/env bash
# Two starts of the real launcher, with only the web view left out (no runtime exists under Wine):
# the first makes its window hidden and the setup hook styles it in order (dark frame, rounded
# corners, the borderless subclass, the frame refresh) before it shows it; the second hands its
# arguments over and ends with 0 while the first runs on.
set -euo pipefail
exe=$1
work=$(mktemp -d)
first=""
# The first start must end with the test: left running, it would hold the single-instance mutex
# of the Wine session, and every later start of the launcher there would hand over to it.
cleanup() {
  if [ -n "$first" ]; then
    kill "$first" 2>/dev/null || true
    for _ in $(seq 1 20); do kill -0 "$first" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
log=$work/style.log
win() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
# Run in the background, the job's own process becomes the Wine process (exec all the way down), so
# that its process id is the launcher's.
run() { exec bash "$DOVRA_WINE_DISPLAY_SCRIPT" run "$DOVRA_WINE_DISPLAY_FILE" env WINEDEBUG=-all /usr/lib/wine/wine64 "$@"; }
fail() { echo "FAIL: $*"; echo "--- style log"; cat "$log" 2>/dev/null || true; echo "--- first's stderr"; cat "$work/first.err"; exit 1; }

DOVRA_TEST_WEBVIEW=absent DOVRA_TEST_STYLE_LOG=$(win "$log") run "$exe" >"$work/first.out" 2>"$work/first.err" &
first=$!
for _ in $(seq 1 240); do
  grep -q '^SetWindowPos' "$log" 2>/dev/null && break
  kill -0 "$first" 2>/dev/null || fail "the first start ended"
  sleep 0.5
done
expected=$'visible 0 0 -> 0\nDwmSetWindowAttribute 34 0xFFFFFFFE -> 0\nDwmSetWindowAttribute 33 0x2 -> 0\nSetWindowSubclass 0 0 -> 1\nSetWindowPos 0x37 0 -> 1'
[ "$(head -n 5 "$log")" = "$expected" ] || fail "the styling calls are not the expected ones in order"

status=0
DOVRA_TEST_WEBVIEW=absent timeout 120 bash "$DOVRA_WINE_DISPLAY_SCRIPT" run "$DOVRA_WINE_DISPLAY_FILE" \
  env WINEDEBUG=-all /usr/lib/wine/wine64 "$exe" --from-second-start >"$work/second.out" 2>"$work/second.err" || status=$?
[ "$status" = 0 ] || fail "the second start ended with $status: $(cat "$work/second.err")"
kill -0 "$first" 2>/dev/null || fail "the first start ended when the second came"
[ "$(grep -c '^SetWindowPos' "$log")" = 1 ] || fail "a second window was styled"
echo "ok: one window, styled in order; the second start ended with 0"

# The first start ends; the next first start is held where it waits for the web view, and a later
# start comes meanwhile: its hand-over waits for the setup hook, so the window stays hidden until
# the hook has styled it.
stop_first() {
  kill "$first" 2>/dev/null || true
  for _ in $(seq 1 20); do kill -0 "$first" 2>/dev/null || break; sleep 0.25; done
  kill -9 "$first" 2>/dev/null || true
  wait "$first" 2>/dev/null || true
  first=""
}
stop_first
hold=$work/hold
mkdir -p "$hold"
rm -f "$log"
DOVRA_TEST_WEBVIEW=absent DOVRA_TEST_WEBVIEW_HOLD=$(win "$hold") DOVRA_TEST_STYLE_LOG=$(win "$log") run "$exe" \
  >"$work/first.out" 2>"$work/first.err" &
first=$!
for _ in $(seq 1 240); do
  [ -e "$hold/held" ] && break
  kill -0 "$first" 2>/dev/null || fail "the held start ended"
  sleep 0.5
done
[ -e "$hold/held" ] || fail "the first start never reached the web view's set-up"
status=0
DOVRA_TEST_WEBVIEW=absent timeout 120 bash "$DOVRA_WINE_DISPLAY_SCRIPT" run "$DOVRA_WINE_DISPLAY_FILE" \
  env WINEDEBUG=-all /usr/lib/wine/wine64 "$exe" --during-set-up >"$work/second.out" 2>"$work/second.err" || status=$?
[ "$status" = 0 ] || fail "the start during the set-up ended with $status: $(cat "$work/second.err")"
# Let the first read the hand-over for a moment while it is still held, then let it go on.
sleep 1
touch "$hold/release"
for _ in $(seq 1 240); do
  grep -q '^SetWindowPos' "$log" 2>/dev/null && break
  kill -0 "$first" 2>/dev/null || fail "the held start ended"
  sleep 0.5
done
[ "$(head -n 1 "$log")" = "visible 0 0 -> 0" ] || fail "the window was shown before the setup hook: $(head -n 1 "$log")"
[ "$(head -n 5 "$log")" = "$expected" ] || fail "the styling calls are not the expected ones in order"
kill -0 "$first" 2>/dev/null || fail "the first start ended after the hand-over"
echo "ok: a hand-over during the web view's set-up waited for the setup hook"
