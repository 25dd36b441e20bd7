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
# an explorer that inherited its output any more. A failing test still runs once more: under a
# loaded machine two tests are still timing-sensitive (DownloadLoop.CorruptedByteEveryTime... and
# tool_windows_kill_resume, whose kill can come after the install ended), and the page scenarios'
# launcher now and then outlives its closed window under Wine.
ctest --preset windows -j "$jobs" --repeat until-pass:2 || status=1
echo "windows: libraries $((libs - start)) s, build $((built - libs)) s, tests $(($(date +%s) - built)) s"
exit "$status"
