#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour sanitizers) and runs each for
# the given number of seconds (default 60). A crash, hang, leak or sanitizer report fails the run.
# Corpora are kept under build/fuzz/corpus/ between runs; seeds come from native/fuzz/seeds/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
DOVRA_SETUP_MINGW_LIBS=0 bash scripts/setup.sh
cmake --preset fuzz >/dev/null
fuzz_targets=$(ninja -C build/fuzz -t targets all 2>/dev/null | sed -n "s/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p" | sort -u)
# Only the fuzz targets: the rest of the tree is not built with this compiler.
[ -z "$fuzz_targets" ] || cmake --build --preset fuzz -j "$(nproc)" --target $fuzz_targets

shopt -s nullglob
targets=(build/fuzz/bin/fuzz_*)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets" >&2
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=native/fuzz/seeds/${name#fuzz_}
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "fuzz: $name for ${seconds}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix=build/fuzz/ "${args[@]}" 2>build/fuzz/$name.log \
    || { tail -40 build/fuzz/$name.log >&2; echo "fuzz: $name failed" >&2; exit 1; }
  grep -E '^Done|^#[0-9]+.*DONE' build/fuzz/$name.log | tail -1 || true
done
echo "fuzz: all targets clean"
