#!/usr/bin/env bash
# dovra-tool launcher pack: without --channel the channel follows the launcher in the folder, a
# channel given for one system refuses the other system's build, and a Windows build must hold
# WebView2Loader.dll beside its launcher. Run with the Linux tool and with dovra-tool.exe under Wine:
# one table, the same answers.
set -u
tool=$1
. "$(dirname "$0")/../support/checks.sh"

build() {  # folder file...
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  for f in "$@"; do printf 'bytes of %s' "$f" >"$dir/$f"; done
}
build linux dovra-launcher
build windows dovra-launcher.exe WebView2Loader.dll
build windows-no-loader dovra-launcher.exe
build both dovra-launcher dovra-launcher.exe WebView2Loader.dll
build named my-launcher.EXE WebView2Loader.dll
build none readme.txt

# name | folder | options | exit code | channel and launcher in the package, or a part of the refusal
while IFS='|' read -r name folder options rc want; do
  out=$work/out/$name
  # shellcheck disable=SC2086
  err=$("$tool" launcher pack --from "$work/$folder" --version 1.0.1 --out "$out" $options 2>&1 >/dev/null)
  check "$name: exit code" "$rc" "$?"
  if [ "$rc" != 0 ]; then
    case $err in
      *"$want"*) check "$name: refusal" "$want" "$want" ;;
      *) check "$name: refusal" "$want" "$err" ;;
    esac
    check "$name: nothing published" "" "$(ls -A "$out" 2>/dev/null)"
    continue
  fi
  channel=${want%% *}
  pkg=dovra-launcher-1.0.1-$channel-full.tar.zst
  check "$name: published" "$(printf '%s\n' "$pkg" "releases.$channel.json")" "$(ls "$out")"
  check "$name: sq.version" "$want" "$(zstd -dc "$out/$pkg" | tar -xOf - sq.version |
    python3 -c 'import json,sys; m=json.load(sys.stdin); print(m["channel"], m["exe"])')"
done <<'TABLE'
a Linux build|linux||0|linux dovra-launcher
a Windows build|windows||0|windows dovra-launcher.exe
a Linux build for its channel|linux|--channel linux|0|linux dovra-launcher
a Windows build for its channel|windows|--channel windows|0|windows dovra-launcher.exe
a Windows build for Linux|windows|--channel linux|1|--channel linux does not match the launcher dovra-launcher.exe
a Linux build for Windows|linux|--channel windows|1|--channel windows does not match the launcher dovra-launcher in
a Windows build without the loader|windows-no-loader||1|no WebView2Loader.dll beside dovra-launcher.exe
a Windows build without the loader for its channel|windows-no-loader|--channel windows|1|no WebView2Loader.dll beside dovra-launcher.exe
both launchers|both||1|holds both dovra-launcher.exe and dovra-launcher
both launchers for Windows|both|--channel windows|0|windows dovra-launcher.exe
both launchers for Linux|both|--channel linux|0|linux dovra-launcher
no launcher|none||1|no launcher in
a Windows launcher of another name|named|--exe my-launcher.EXE|0|windows my-launcher.EXE
a channel of the studio's own|linux|--channel beta|0|beta dovra-launcher
TABLE

checks_done "launcher pack"
