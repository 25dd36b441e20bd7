#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the test build (sanitizers, warnings as errors),
# runs the C++ suites through ctest, then the fuzz targets briefly.
# FUZZ_SECONDS (default 30 per target) sets how long each fuzz target runs; 0 skips them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"

if [ "${FUZZ_SECONDS:-30}" != "0" ]; then
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi
