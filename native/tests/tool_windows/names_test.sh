#!/usr/bin/env bash
# Names beyond ASCII through the Windows tool: arguments, a published release and an install folder
# whose names hold "é", "ü" and CJK characters. The manifest names them in UTF-8, the server tree
# and the install hold them under those exact names, and the events name them as the Linux tool does.
. "$(dirname "$0")/../e2e/lib.sh"
e2e_init names "$1"

base=$E2E_WORK/release-é/base
mkdir -p "$base/Game/Données" "$base/Game/地图"
printf 'carte\n' >"$base/Game/Données/été.pak"
printf 'map\n' >"$base/Game/地图/größe 1.bin"
WWW=$E2E_WORK/www-ü
out=$("$E2E_TOOL" manifest build --version 1.0.0 --base-version 1.0.0 --base "$base" --out "$WWW") ||
  die "manifest build: $out"
expect_eq "published files" "$(printf '%s\n' 'Game/Données/été.pak' 'Game/地图/größe 1.bin')" \
  "$(cd "$WWW/client/windows/base/1.0.0" && find . -type f -printf '%P\n' | sort)"
grep -q '"path": "Game/Données/été.pak"' "$WWW/client/windows/manifest.json" ||
  die "the manifest does not name Game/Données/été.pak in UTF-8: $(cat "$WWW/client/windows/manifest.json")"
out=$("$E2E_TOOL" manifest validate "$WWW/client/windows/manifest.json") || die "manifest validate: $out"
e2e_serve "$WWW"

root=$E2E_WORK/racine-é/jeu
install_into "$root" "$E2E_WORK/out" || die "install exited $?: $(cat "$E2E_WORK/out" "$E2E_WORK/out.err")"
expect_complete "$E2E_WORK/out"
expect_tree_has "$root" "$base"
expect_version_file "$root" 1.0.0 1.0.0
grep -q '"file":"Game/Données/été.pak"' "$E2E_WORK/out" || grep -q '"file":"Game/地图/größe 1.bin"' "$E2E_WORK/out" ||
  die "no event names a game file in UTF-8: $(cat "$E2E_WORK/out")"
expect_eq "requests" "$(printf '%s\n' '/client/windows/base/1.0.0/Game/Données/été.pak	206	bytes=0-5' \
  '/client/windows/base/1.0.0/Game/地图/größe 1.bin	206	bytes=0-3' '/client/windows/manifest.json	200	-' | sort)" \
  "$(e2e_requests | sort)"
