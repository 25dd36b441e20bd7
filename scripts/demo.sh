#!/usr/bin/env bash
# The built-in local demo: an update server on 127.0.0.1:8787 (nginx, the build's default
# CDN_BASE) publishes a game release, the launcher's engine installs it headless, the server
# publishes a patch, the engine updates, and a re-run only verifies.
# Leaves the install under build/demo/data/Dovra (where the launcher looks with XDG_DATA_HOME set
# to build/demo/data) and the server tree under build/demo/server. When a display is available
# (DISPLAY set), the launcher's window then opens on that install and server; close it to end.
# The launcher itself is published as a launcher release and installed in its self-update layout
# beside the game (UpdateNix, current/, packages/), so it runs as a player's installed launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
DOVRA_SETUP_MINGW_LIBS=0 bash scripts/setup.sh
. scripts/lib/nginx.sh

cmake --preset test >/dev/null
cmake --build --preset test --target dovra-tool dovra-launcher dovra_selfupdater >/dev/null
tool=build/bin/dovra-tool
port=8787
base=http://127.0.0.1:$port
demo=build/demo
rm -rf "$demo" && mkdir -p "$demo"
install=$demo/data/Dovra

# A small game: a base release 1.0.0 and a patch that brings it to 1.0.1.
mkdir -p "$demo/content/base/Dovra/Binaries/Win64" "$demo/content/base/Dovra/Content/Paks" \
  "$demo/content/patch/Dovra/Content/Paks"
head -c 2000000 /dev/urandom >"$demo/content/base/Dovra/Binaries/Win64/DovraClient-Win64-Shipping.exe"
for i in 00 01 02; do head -c 8000000 /dev/urandom >"$demo/content/base/Dovra/Content/Paks/pak-$i.pak"; done
printf 'Dovra 1.0.0\n' >"$demo/content/base/Dovra/readme.txt"
head -c 3000000 /dev/urandom >"$demo/content/patch/Dovra/Content/Paks/pak-01.pak"

# Shows the events briefly: a progress line when the file or the phase changes, and the final event.
show_events() {
  awk -F'"' '/download:progress/ { key = $10 " " $16; if (key != last) { print "  " $10 "  " $16; last = key } next }
             { print "  " $0 }'
}

echo "== publishing Dovra 1.0.0 on $base"
"$tool" manifest build --version 1.0.0 --base-version 1.0.0 --base "$demo/content/base" --out "$demo/server"
nginx_start "$PWD/$demo/server" "$port" "$PWD/$demo/nginx"
trap 'nginx_stop "$PWD/$demo/nginx"' EXIT

echo "== update check with nothing installed"
"$tool" check --root "$install" --cdn-base "$base"
echo "== first install"
"$tool" install --root "$install" --cdn-base "$base" | show_events
echo "   version.json: $(tr -d '\n' <"$install/version.json")"

echo "== publishing the patch 1.0.1 (from base 1.0.0)"
"$tool" manifest build --version 1.0.1 --base-version 1.0.0 --base "$demo/content/base" \
  --patch "$demo/content/patch" --from-base 1.0.0 --out "$demo/server"
"$tool" check --root "$install" --cdn-base "$base"
echo "== update: only the patch is downloaded"
"$tool" install --root "$install" --cdn-base "$base" | show_events
echo "   version.json: $(tr -d '\n' <"$install/version.json")"

echo "== up to date: a re-run only verifies"
"$tool" check --root "$install" --cdn-base "$base"
"$tool" install --root "$install" --cdn-base "$base" | show_events

echo "== publishing this build of the launcher as release 1.0.1 and installing it beside the game"
mkdir -p "$demo/launcher-build" && cp build/bin/dovra-launcher "$demo/launcher-build/"
package=$("$tool" launcher pack --from "$demo/launcher-build" --version 1.0.1 --out "$demo/server/launcher")
launcher=$("$tool" launcher install --package "$package" --root "$install")
echo "   $launcher (feed: $base/launcher/releases.linux.json)"

echo "== the server's log"
awk '{ print "  " $6, $7, $9, $10 }' "$demo/nginx/access.log" | sed 's/"//g'
echo "Demo done: the game is installed under $install"
if [ -n "${DISPLAY:-}" ]; then
  echo "== the launcher's window, on this install and server (close it to end the demo)"
  XDG_DATA_HOME=$PWD/$demo/data "$launcher" || true
fi
