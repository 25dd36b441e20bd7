#!/usr/bin/env bash
# The Windows tests' Wine session, in a prefix of the build's own (never the user's ~/.wine).
#   wine.sh prepare PREFIX         makes the prefix when it is missing (the build's test discovery runs in it)
#   wine.sh start PREFIX DESKTOP   a fresh prefix for this test run, with its server kept running and
#                                  warm and its desktop held by the program DESKTOP
#   wine.sh stop PREFIX            stops that server and so the session
# A server kept running makes each later start about 0.1 s instead of several seconds. The desktop
# held from the start keeps tests from starting it (cmake/wine_desktop.cpp says why). Both end by
# themselves after 10 idle minutes should a run be killed before it stops them.
set -euo pipefail
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64

make_prefix() {
  mkdir -p "$WINEPREFIX"
  "$wine" cmd /c exit >/dev/null 2>&1
}

case $action in
  prepare)
    [ -f "$WINEPREFIX/system.reg" ] || make_prefix
    ;;
  start)
    # Without its preloader Wine maps a new program's first Windows pages wherever Linux left room,
    # and now and then a program does not start at all (scripts/setup.sh installs it).
    if [ ! -x "${wine}-preloader" ]; then
      echo "wine.sh: ${wine}-preloader is missing (Debian's wine64-preloader; scripts/setup.sh installs it)" >&2
      exit 1
    fi
    if [ -d "$WINEPREFIX" ]; then "$server" -k 2>/dev/null || true; "$server" -w 2>/dev/null || true; fi
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # Detached from the test run's output, which ctest waits on until every holder closes it.
    setsid "$server" -p600 </dev/null >/dev/null 2>&1 &
    make_prefix
    # The desktop comes up before any test can start it; the holder says so on the pipe.
    ready=$WINEPREFIX/desktop-ready
    mkfifo "$ready"
    setsid "$wine" "$3" </dev/null >"$ready" 2>/dev/null &
    line=
    read -r -t 60 line <"$ready" || true
    rm -f "$ready"
    [ "$line" = ready ] || { echo "wine.sh: the session's desktop did not start" >&2; exit 1; }
    ;;
  stop)
    "$server" -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine.sh prepare|start|stop PREFIX [DESKTOP]" >&2
    exit 2
    ;;
esac
