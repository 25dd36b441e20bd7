#!/usr/bin/env bash
# A private X display for the Windows tests under Wine, which need one for windows. The whole Wine
# session runs on it: a session whose first programs ran without a display never shows a window.
#   display.sh start FILE        starts Xvfb on a free display; FILE holds its number and process id
#   display.sh stop FILE         stops it
#   display.sh run FILE CMD...   runs CMD on that display (without one when none was started)
set -euo pipefail
action=$1 file=$2
shift 2
# Stops the Xvfb that FILE names, only while that process is still the Xvfb of that display (its
# number may have gone to another program since).
stop_recorded() {
  [ -f "$file" ] || return 0
  local n pid
  read -r n pid <"$file" || return 0
  if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "^Xvfb :$n "; then
    kill "$pid" 2>/dev/null || true
  fi
}
case $action in
  start)
    stop_recorded
    for _ in $(seq 50); do
      n=$((300 + RANDOM % 600))
      [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] && continue
      setsid Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
      pid=$!
      for _ in $(seq 100); do
        [ -e /tmp/.X11-unix/X$n ] && { echo "$n $pid" >"$file"; exit 0; }
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill "$pid" 2>/dev/null || true
    done
    echo "no free display for Xvfb" >&2
    exit 1
    ;;
  stop)
    stop_recorded
    rm -f "$file"
    ;;
  run)
    [ -f "$file" ] && export DISPLAY=":$(cut -d' ' -f1 "$file")"
    exec "$@"
    ;;
  *)
    echo "usage: display.sh start|stop|run FILE [CMD...]" >&2
    exit 2
    ;;
esac
