#!/usr/bin/env bash
# dovra-tool manifest build | validate | plan, on real folders: what a studio runs before publishing.
set -u
tool=$1
. "$(dirname "$0")/../support/checks.sh"
sha() { sha256sum "$1" | cut -d' ' -f1; }

mkdir -p "$work/base/Game/Content" "$work/patch/Game/Content"
printf 'base pak' >"$work/base/Game/Content/a.pak"
printf 'kept' >"$work/base/Game/Content/keep me #1.txt"
head -c 300000 /dev/urandom >"$work/base/Game/big.bin"
printf 'patched pak' >"$work/patch/Game/Content/a.pak"
srv=$work/srv

out=$("$tool" manifest build --version 1.0.1 --base-version 1.0.0 --base "$work/base" --patch "$work/patch" --from-base 1.0.0 --out "$srv" 2>&1)
check "build summary" "built version=1.0.1 base_version=1.0.0 from_base=1.0.0 base_files=3 patch_files=1 total_bytes=300023" "$out"
check "base file copied" "$(sha "$work/base/Game/big.bin")" "$(sha "$srv/client/windows/base/1.0.0/Game/big.bin")"
check "patch file copied" "$(sha "$work/patch/Game/Content/a.pak")" "$(sha "$srv/client/windows/patch/1.0.1/Game/Content/a.pak")"
check "no temporary left" "" "$(find "$srv" -name '*.dovra_tmp')"
m=$srv/client/windows/manifest.json
check "validate" "ok version=1.0.1 base_version=1.0.0 from_base=1.0.0 base_files=3 patch_files=1 total_bytes=300023" "$("$tool" manifest validate "$m" 2>&1)"

# The digests the manifest records are those of the files on the server.
rows=$("$tool" manifest plan "$m" --cdn-base http://127.0.0.1:9/)
check "plan head, no local record" "case=base-with-patch version=1.0.1 base_version=1.0.0 rows=3" "$(head -1 <<<"$rows")"
while IFS=$'\t' read -r url path size digest; do
  case $url in
    */base/1.0.0/*) f=$srv/client/windows/base/1.0.0/$path ;;
    */patch/1.0.1/*) f=$srv/client/windows/patch/1.0.1/$path ;;
  esac
  check "digest of $path" "$digest" "$(sha "$f")"
  check "size of $path" "$size" "$(stat -c %s "$f")"
done < <(tail -n +2 <<<"$rows")
check "escaped URL" "http://127.0.0.1:9/client/windows/base/1.0.0/Game/Content/keep%20me%20%231.txt" \
  "$(grep -o '^[^	]*keep[^	]*' <<<"$rows")"

# --local: the three cases and the unreadable record.
printf '{"version":"1.0.0","base_version":"1.0.0"}' >"$work/on-base.json"
printf '{"version":"0.9.0","base_version":"0.9.0"}' >"$work/old.json"
printf 'not json' >"$work/broken.json"
while IFS='|' read -r local expected; do
  check "plan --local $local" "$expected" "$("$tool" manifest plan "$m" --cdn-base http://127.0.0.1:9 --local "$work/$local" | head -1)"
done <<'TABLE'
on-base.json|case=patch-only version=1.0.1 base_version=1.0.0 rows=1
old.json|case=base-with-patch version=1.0.1 base_version=1.0.0 rows=3
broken.json|case=base-with-patch version=1.0.1 base_version=1.0.0 rows=3
missing.json|case=base-with-patch version=1.0.1 base_version=1.0.0 rows=3
TABLE
"$tool" manifest build --version 2.0.0 --base-version 2.0.0 --base "$work/base" --out "$work/srv-base" >/dev/null
check "no patch: base only" "case=base-only version=2.0.0 base_version=2.0.0 rows=3" \
  "$("$tool" manifest plan "$work/srv-base/client/windows/manifest.json" --cdn-base http://127.0.0.1:9 | head -1)"

# Bodies over 16 MiB are refused before parsing; exactly 16 MiB is read.
head -c 16777217 /dev/zero | tr '\0' ' ' >"$work/big.json"
check "over the body limit" "Failed to parse manifest.json: manifest body exceeds 16777216 byte limit" "$("$tool" manifest validate "$work/big.json" 2>&1)"
{ printf '{"version":"1.0.0","base_version":"1.0.0","base":{"files":[]},"patch":{"from_base":"none","files":[]}}'; } >"$work/limit.json"
pad=$((16777216 - $(stat -c %s "$work/limit.json")))
head -c "$pad" /dev/zero | tr '\0' ' ' >>"$work/limit.json"
check "at the body limit" "ok version=1.0.0 base_version=1.0.0 from_base=none base_files=0 patch_files=0 total_bytes=0" "$("$tool" manifest validate "$work/limit.json" 2>&1)"

# A file the launcher would refuse is refused when the tree is built, with the rule's message.
while IFS='|' read -r name expected; do
  rm -rf "$work/refused" && mkdir -p "$work/refused/Game"
  touch "$work/refused/$name"
  actual=$("$tool" manifest build --version 1.0.0 --base-version 1.0.0 --base "$work/refused" --out "$work/srv-refused" 2>&1); rc=$?
  check "build refuses $name" "1 $expected" "$rc $actual"
done <<'TABLE'
Game/con.txt|Game/con.txt: manifest path contains a reserved Windows device name
Game/a?b|Game/a?b: manifest path contains a non-portable filename character
Game/trailing.|Game/trailing.: manifest path component ends with a space or dot
version.json|version.json: manifest path targets launcher-owned metadata
UpdateNix|UpdateNix: manifest path targets the launcher's self-update files: UpdateNix
TABLE
check "refused build wrote no manifest" "no" "$([ -e "$work/srv-refused/client/windows/manifest.json" ] && echo yes || echo no)"
ln -s /etc/hostname "$work/base/link"
actual=$("$tool" manifest build --version 1.0.0 --base-version 1.0.0 --base "$work/base" --out "$work/srv-link" 2>&1); rc=$?
check "build refuses links" "1 $work/base/link: links are not published; copy the file" "$rc $actual"

while IFS='|' read -r args expected; do
  # shellcheck disable=SC2086
  "$tool" $args >/dev/null 2>&1; rc=$?
  check "usage: $args" "$expected" "$rc"
done <<TABLE
manifest plan $m|2
manifest plan $m --cdn-base ftp://x|2
manifest plan $m --cdn-base http://127.0.0.1:9/path|2
manifest build --version 1.0 --base-version 1.0.0 --base $work/base --out $work/x|1
manifest build --version 1.0.0 --base-version 1.0.0 --base $work/base --patch $work/patch --out $work/x|2
manifest frobnicate|2
TABLE

checks_done "manifest tool"
