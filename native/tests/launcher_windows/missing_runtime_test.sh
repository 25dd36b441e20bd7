#!/usr/bin/env bash
# The launcher started where no WebView2 runtime exists: it says what is missing and where to get
# it (the message box's text, written to a file by the test build instead of waiting for OK),
# shows no window, and ends with 101. With a LOADER given, the launcher runs from a folder of its
# own with that WebView2Loader.dll beside it (the tests' stand-in, which answers as the real loader
# does when no browser is named).
set -euo pipefail
exe=$1
loader=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$loader" ]; then
  mkdir "$work/app"
  cp "$exe" "$work/app/dovra-launcher.exe"
  cp "$loader" "$work/app/WebView2Loader.dll"
  exe=$work/app/dovra-launcher.exe
fi
message=$work/message.txt
win_message="Z:$(printf '%s' "$message" | tr / '\\')"
status=0
env -u DOVRA_TEST_DEVTOOLS DOVRA_TEST_MESSAGE_BOX=$win_message bash "$DOVRA_WINE_DISPLAY_SCRIPT" run "$DOVRA_WINE_DISPLAY_FILE" \
  env WINEDEBUG=-all /usr/lib/wine/wine64 "$exe" >"$work/out" 2>"$work/err" || status=$?
fail() { echo "FAIL: $*"; echo "--- stderr"; cat "$work/err"; exit 1; }
[ "$status" = 101 ] || fail "the launcher ended with $status, not 101"
[ -s "$message" ] || fail "no message was shown"
grep -q "Microsoft Edge WebView2 Runtime" "$message" || fail "the message does not name the runtime: $(cat "$message")"
grep -q "https://developer.microsoft.com/microsoft-edge/webview2/" "$message" ||
  fail "the message does not say where to get it: $(cat "$message")"
grep -q "WebView2 runtime unavailable" "$work/err" || fail "stderr does not give the reason"
# The loader's answer where no runtime is installed: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
grep -q "no runtime could be started (0x80070002)" "$work/err" || fail "the loader did not answer that no runtime exists"
# The loader beside the program was loaded: this is not a damaged installation.
if grep -q "installation is damaged" "$message"; then fail "the message calls the installation damaged"; fi
echo "ok: exit $status, message: $(head -n 1 "$message")"
