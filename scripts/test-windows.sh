#!/usr/bin/env bash
# The Windows side of the tests: the cross-built libraries (cached per machine), the windows preset's
# build and its tests under Wine (ctest label windows). scripts/test.sh runs it beside the Linux
# suite; alone it needs scripts/setup.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
start=$(date +%s)
bash scripts/mingw-libs.sh
libs=$(date +%s)
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
built=$(date +%s)
status=0
# The Wine session's desktop is held by a program of its own (cmake/wine.sh), so no test waits on
# an explorer that inherited its output any more. A failing test still runs once more, for one
# fault of Wine's own: now and then (about one start in 1,500 under load) a program does not start
# at all ("failed to map the shared user data", c0000018).
ctest --preset windows -j "$jobs" --repeat until-pass:2 || status=1
echo "windows: libraries $((libs - start)) s, build $((built - libs)) s, tests $(($(date +%s) - built)) s"
exit "$status"
