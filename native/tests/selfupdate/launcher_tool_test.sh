#!/usr/bin/env bash
# dovra-tool launcher pack | install: a studio publishes launcher builds into one feed folder, and an
# installation is laid out from a package.
set -u
tool=$1
. "$(dirname "$0")/../support/checks.sh"
feed_field() {  # version key [channel]
  python3 -c 'import json,sys; a=[x for x in json.load(open(sys.argv[1]))["Assets"] if x["Version"]==sys.argv[2]]; print(len(a), a[0][sys.argv[3]] if a else "")' \
    "$out/releases.${3:-linux}.json" "$1" "$2"
}

mkdir -p "$work/build/res"
printf '#!/bin/sh\necho launcher\n' >"$work/build/dovra-launcher"
chmod 755 "$work/build/dovra-launcher"
printf 'page' >"$work/build/res/page.bin"
printf '{"id":"stale","version":"0.0.1"}' >"$work/build/sq.version"
out=$work/server/launcher

pkg=$("$tool" launcher pack --from "$work/build" --version 1.0.1 --out "$out")
check "package written" "yes" "$([ -f "$pkg" ] && echo yes)"
check "SHA256 of the package" "1 $(sha256sum "$pkg" | cut -d' ' -f1)" "$(feed_field 1.0.1 SHA256)"
check "SHA1 of the package" "1 $(sha1sum "$pkg" | cut -d' ' -f1)" "$(feed_field 1.0.1 SHA1)"
check "Size of the package" "1 $(stat -c %s "$pkg")" "$(feed_field 1.0.1 Size)"
check "Type" "1 Full" "$(feed_field 1.0.1 Type)"
check "FileName" "1 dovra-launcher-1.0.1-linux-full.tar.zst" "$(feed_field 1.0.1 FileName)"

# Packing the same version again replaces its entry; another version is added beside it.
printf 'page 2' >"$work/build/res/page.bin"
"$tool" launcher pack --from "$work/build" --version 1.0.1 --out "$out" >/dev/null
check "repacked entry replaced" "1 $(sha256sum "$pkg" | cut -d' ' -f1)" "$(feed_field 1.0.1 SHA256)"
"$tool" launcher pack --from "$work/build" --version 1.0.2 --out "$out" >/dev/null
check "second version added" "1 1.0.2" "$(feed_field 1.0.2 Version)"
check "first version kept" "1 1.0.1" "$(feed_field 1.0.1 Version)"

check "a build without its launcher is refused" "1" "$("$tool" launcher pack --from "$work/res" --version 1.0.3 --out "$out" >/dev/null 2>&1; echo $?)"
ln -s /etc "$work/build/link"
check "a build holding a link is refused" "1" "$("$tool" launcher pack --from "$work/build" --version 1.0.3 --out "$out" >/dev/null 2>&1; echo $?)"
rm "$work/build/link"

# A Windows build packed into the same folder: its own feed and package, with the Windows launcher's
# name, and the Linux release beside it left as it was.
mkdir -p "$work/winbuild"
printf 'MZ launcher' >"$work/winbuild/dovra-launcher.exe"
printf 'MZ loader' >"$work/winbuild/WebView2Loader.dll"
linux_sum=$(feed_field 1.0.1 SHA256)
winpkg=$("$tool" launcher pack --from "$work/winbuild" --version 1.0.1 --out "$out" --channel windows --exe dovra-launcher.exe)
check "a Windows build is found by its launcher's name" "0" \
  "$("$tool" launcher pack --from "$work/winbuild" --version 1.0.1 --out "$work/winout" --channel windows >/dev/null 2>&1; echo $?)"
check "Windows FileName" "1 dovra-launcher-1.0.1-windows-full.tar.zst" "$(feed_field 1.0.1 FileName windows)"
check "SHA256 of the Windows package" "1 $(sha256sum "$winpkg" | cut -d' ' -f1)" "$(feed_field 1.0.1 SHA256 windows)"
check "the Linux feed entry is kept" "$linux_sum" "$(feed_field 1.0.1 SHA256)"
check "the Linux package still matches it" "1 $(sha256sum "$pkg" | cut -d' ' -f1)" "$(feed_field 1.0.1 SHA256)"
check "the Linux feed holds no Windows package" "0" \
  "$(python3 -c 'import json,sys; print(sum("windows" in a["FileName"] for a in json.load(open(sys.argv[1]))["Assets"]))' "$out/releases.linux.json")"
"$tool" launcher install --package "$winpkg" --root "$work/winroot" --updater "$work/winbuild/dovra-launcher.exe" >/dev/null
check "sq.version of the Windows package" 'windows dovra-launcher.exe' \
  "$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); print(m["channel"], m["exe"])' "$work/winroot/current/sq.version")"
check "a Linux build is not a Windows release" "1" \
  "$("$tool" launcher pack --from "$work/build" --version 1.0.4 --out "$out" --channel windows >/dev/null 2>&1; echo $?)"

# install lays out current (with the package's own sq.version), packages and the updater.
printf '#!/bin/sh\n' >"$work/UpdateNix"
root=$work/data/Dovra
exe=$("$tool" launcher install --package "$pkg" --root "$root" --updater "$work/UpdateNix")
check "install prints the launcher" "$root/current/dovra-launcher" "$exe"
check "sq.version of the package" '1.0.1 dovra-launcher dovra-launcher' \
  "$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); print(m["version"], m["id"], m["exe"])' "$root/current/sq.version")"
check "execute bit kept" "yes" "$([ -x "$root/current/dovra-launcher" ] && echo yes)"
check "files unpacked" "page 2" "$(cat "$root/current/res/page.bin")"
check "updater beside current" "yes" "$([ -f "$root/UpdateNix" ] && echo yes)"
check "packages folder" "yes" "$([ -d "$root/packages" ] && echo yes)"
check "a second install over current is refused" "1" "$("$tool" launcher install --package "$pkg" --root "$root" --updater "$work/UpdateNix" >/dev/null 2>&1; echo $?)"

checks_done "launcher tool"
