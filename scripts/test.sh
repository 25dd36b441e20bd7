#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the test build (sanitizers, warnings as errors),
# runs the C++ suites through ctest, then the fuzz targets briefly. Beside them, the Windows build
# (cross-built, its libraries from the machine's cache) and its tests under Wine, whose output is
# shown after the Linux suite's.
# FUZZ_SECONDS (default 30 per target) sets how long each fuzz target runs; 0 skips them.
# DOVRA_WINDOWS=0 leaves the Windows build out.
set -euo pipefail
cd "$(dirname "$0")/.."
DOVRA_SETUP_MINGW_LIBS=0 bash scripts/setup.sh

jobs=$(nproc)
windows=${DOVRA_WINDOWS:-1}
windows_log=build/windows-test.log
windows_pid=""
if [ "$windows" = 1 ]; then
  mkdir -p build
  # Configure checks of the cross-built libraries and the Wine tests leave cores idle: the Windows
  # side runs beside the Linux build and tests, in a process group of its own so that an early end
  # of this script ends it too.
  setsid bash scripts/test-windows.sh >"$windows_log" 2>&1 &
  windows_pid=$!
  trap 'if [ -n "$windows_pid" ]; then kill -- -"$windows_pid" 2>/dev/null || true;
        bash cmake/wine.sh stop "$PWD/build/windows/wine"; fi' EXIT
fi

status=0
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs" || status=1

if [ -n "$windows_pid" ]; then
  windows_status=0
  wait "$windows_pid" || windows_status=$?
  windows_pid=""
  echo "== Windows build and tests under Wine ($windows_log)"
  cat "$windows_log"
  [ "$windows_status" = 0 ] || status=1
fi
[ "$status" = 0 ] || exit 1

if [ "${FUZZ_SECONDS:-30}" != "0" ]; then
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi
