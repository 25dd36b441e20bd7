#!/usr/bin/env bash
# The test twin of the launcher with its application context failing to build, by a panic and by
# an exception: exit code 101, one line on stderr, and no window (no display is given at all).
set -u
launcher=$1
. "$(dirname "$0")/../support/checks.sh"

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
checks_done "context fault"
