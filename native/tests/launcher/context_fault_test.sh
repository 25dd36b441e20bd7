#!/usr/bin/env bash
# The test twin of the launcher with its application context failing to build, by a panic and by
# an exception: exit code 101, one line on stderr, and no window (no display is given at all).
set -u
launcher=$1
work=$(mktemp -d /tmp/dovra-context-fault-XXXXXX)
trap 'rm -rf "$work"' EXIT
pass=0; failed=0
check() { if [ "$2" == "$3" ]; then pass=$((pass + 1)); else failed=$((failed + 1)); printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"; fi; }

mkdir -p "$work/home" "$work/run" "$work/data" && chmod 700 "$work/run"
line='the generated application context panicked during creation'
for fault in panic throw; do
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
    ASAN_OPTIONS=detect_leaks=0 DOVRA_TEST_CONTEXT_FAULT=$fault timeout 60 "$launcher" >"$work/out" 2>"$work/err"
  check "a $fault while the context is built: exit code" 101 $?
  check "a $fault while the context is built: stderr" "$line" "$(cat "$work/err")"
  check "a $fault while the context is built: one line" 1 "$(wc -l <"$work/err")"
  check "a $fault while the context is built: nothing on stdout" "" "$(cat "$work/out")"
done
echo "context fault: $pass passed, $failed failed"
[ "$failed" -eq 0 ]
