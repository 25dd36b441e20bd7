#!/usr/bin/env bash
# Builds the release preset and times reading a 100,000-file manifest with our reader against
# nlohmann::json's DOM parse of the same bytes. Optional argument: repetitions (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
DOVRA_SETUP_MINGW_LIBS=0 bash scripts/setup.sh
cmake --preset release -DCDN_BASE=http://127.0.0.1:8787 >/dev/null
cmake --build --preset release --target bench_manifest_read
build/release/bin/bench_manifest_read "$@"
