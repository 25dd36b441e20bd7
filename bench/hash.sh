#!/usr/bin/env bash
# SHA-256 speed: Sha256State over 1 MiB reads against `openssl dgst -sha256` on the same 1 GiB
# file, side by side, with the ratio of their times. Extra arguments go to bench_hash
# (--size BYTES, --runs N).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release -DCDN_BASE=http://127.0.0.1:8787 >/dev/null
cmake --build --preset release --target bench_hash

mkdir -p bench/out
exec build/release/bin/bench_hash bench/out/hash-1GiB.bin "$@"
