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
ctest --preset windows -j "$jobs" || status=1
echo "windows: libraries $((libs - start)) s, build $((built - libs)) s, tests $(($(date +%s) - built)) s"
exit "$status"
