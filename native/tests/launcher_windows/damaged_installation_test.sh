#!/usr/bin/env bash
# The launcher started from a folder whose WebView2Loader.dll is missing, or is there but cannot be
# loaded: its own installation is damaged, so the message says so and names the launcher's
# installer (installing the WebView2 Runtime would not help); no window, exit code 101.
set -euo pipefail
exe=$1
installer_url=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL ($case): $*"; echo "--- stderr"; cat "$work/err" 2>/dev/null || true; exit 1; }

for case in missing unloadable; do
  dir=$work/$case
  mkdir -p "$dir"
  cp "$exe" "$dir/Dovra.exe"
  # Not a program at all: the system refuses to load it.
  [ "$case" = unloadable ] && printf 'not a library\n' >"$dir/WebView2Loader.dll"
  message=$dir/message.txt
  win_message="Z:$(printf '%s' "$message" | tr / '\\')"
  status=0
  DOVRA_TEST_MESSAGE_BOX=$win_message bash "$DOVRA_WINE_DISPLAY_SCRIPT" run "$DOVRA_WINE_DISPLAY_FILE" \
    env WINEDEBUG=-all /usr/lib/wine/wine64 "$dir/Dovra.exe" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 101 ] || fail "the launcher ended with $status, not 101"
  [ -s "$message" ] || fail "no message was shown"
  grep -q "installation is damaged" "$message" || fail "the message does not say the installation is damaged: $(cat "$message")"
  grep -qF "$installer_url" "$message" || fail "the message does not name the installer $installer_url: $(cat "$message")"
  if grep -q "WebView2 Runtime" "$message"; then fail "the message sends the user to the WebView2 Runtime"; fi
  grep -q "launcher installation damaged: WebView2Loader.dll could not be loaded" "$work/err" ||
    fail "stderr does not give the reason"
  echo "ok ($case): exit $status, message: $(head -n 1 "$message")"
done
