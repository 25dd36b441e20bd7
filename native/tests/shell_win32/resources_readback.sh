#!/usr/bin/env bash
# The resources of a built Windows executable, read back on the build machine with icoutils and
# binutils, the way a packager would see them.
#   resources_readback.sh EXE VERSION
set -euo pipefail
exe=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

list=$(wrestool -l "$exe")
echo "$list"
grep -q -- '--type=14 --name=32512 ' <<<"$list" || fail "no icon group 32512"
grep -q -- '--type=16 --name=1 ' <<<"$list" || fail "no version block"
grep -q -- '--type=24 --name=1 ' <<<"$list" || fail "no application manifest"

wrestool -x --type=14 --name=32512 "$exe" >"$work/group.ico"
icons=$(icotool -l "$work/group.ico")
echo "$icons"
want=$'--icon --index=1 --width=48 --height=48 --bit-depth=32 --palette-size=0\n--icon --index=2 --width=32 --height=32 --bit-depth=32 --palette-size=0\n--icon --index=3 --width=16 --height=16 --bit-depth=32 --palette-size=0'
[ "$icons" = "$want" ] || fail "icon group images: $icons"

strings_found=$(wrestool -x --raw --type=16 --name=1 "$exe" | strings -el | tr '\n' '|')
echo "$strings_found"
for pair in "CompanyName|dovra|" "FileDescription|Dovra|" "FileVersion|$version|" "ProductName|Dovra|" "ProductVersion|$version|"; do
  grep -qF "|$pair" <<<"|$strings_found" || fail "version block lacks ${pair%|}"
done

manifest=$(wrestool -x --raw --type=24 --name=1 "$exe" | tr -s ' \n' ' ')
for part in 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' '>PerMonitorV2</dpiAwareness>' '>UTF-8</activeCodePage>'; do
  grep -qF "$part" <<<"$manifest" || fail "manifest lacks $part"
done

headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q 'Resource Directory \[\.rsrc\]' <<<"$headers" || fail "objdump sees no resource directory"
echo "resources read back"
