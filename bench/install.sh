#!/usr/bin/env bash
# Install speed and memory against a baseline, side by side, on one release tree (one 1 GiB file and
# 2,000 files of 64 KiB, random content) served by a private nginx on loopback:
#   1. fresh install: `dovra-tool install` into an empty folder against one curl over one connection
#      fetching the same files, then `openssl dgst -sha256` over them (target: ratio <= 0.9);
#   2. verify-only re-run: `dovra-tool install` on the complete install against `openssl dgst
#      -sha256` over the installed files (target: ratio <= 1.0);
#   3. small files alone: the same two sides over a release of only the 2,000 files of 64 KiB,
#      where the cost per file rather than per byte sets the pace (target: ratio <= 1.0), with the
#      files per second of each side;
#   4. peak memory (max RSS) of the fresh install (target: <= 32 MiB).
# Each time is the median of --runs runs (default 3), ours and the baseline taking turns. With
# --cache warm (the default) every command runs once untimed first and files come from the page
# cache, so the engine's own costs show. --cache cold (root only) drops the page cache before every
# timed run; on a virtual machine whose host caches the disk that gives no steady cold state (cold
# reads of the same 1 GiB ranged from 0.17 to 3.2 GB/s here), so it is there to look at, not the
# measure. --cache both runs the two in turn.
# A last line gives what one trip to the blocking pool costs here (bench_pool_hop): the engine makes
# one such trip per small file, so with many small files it is a part of the pace to watch.
# BENCH_BUILD=DIR uses dovra-tool and bench_pool_hop already built in DIR/bin instead of the
# release preset.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/nginx.sh

runs=3
cache=""
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    *) echo "usage: bench/install.sh [--runs N] [--cache cold|warm|both]" >&2; exit 2 ;;
  esac
done
can_drop() { [ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ] && sync && echo 1 >/proc/sys/vm/drop_caches; }
cache=${cache:-warm}
case $cache in
  cold | both) can_drop 2>/dev/null || { echo "cannot drop the page cache here: use --cache warm" >&2; exit 2; } ;;
  warm) ;;
  *) echo "--cache takes cold, warm or both" >&2; exit 2 ;;
esac

for need in nginx curl openssl /usr/bin/time; do
  command -v "$need" >/dev/null || { DOVRA_SETUP_MINGW_LIBS=0 bash scripts/setup.sh; break; }
done
bin=${BENCH_BUILD:-build/release}/bin
if [ -z "${BENCH_BUILD:-}" ]; then
  # The update server's address is built in; the tool is pointed at the bench's own server anyway.
  cmake --preset release -DCDN_BASE=http://127.0.0.1:8787 >/dev/null
  cmake --build --preset release --target dovra-tool bench_pool_hop >/dev/null
fi
tool=$(realpath "$bin/dovra-tool")

# The release tree, made once.
data=$PWD/build/bench-data
src=$data/release
srv=$data/server
if [ ! -f "$data/ready" ]; then
  echo "making the release tree under $data (once)..."
  rm -rf "$data"
  mkdir -p "$src/Game/Content" "$src/Game/Small"
  head -c 1073741824 /dev/urandom >"$src/Game/Content/big.pak"
  for i in $(seq -w 1 2000); do head -c 65536 /dev/urandom >"$src/Game/Small/file$i.bin"; done
  "$tool" manifest build --version 1.0.0 --base-version 1.0.0 --base "$src" --out "$srv" >/dev/null
  touch "$data/ready"
fi
# The small files alone, as a release of their own on a server of its own (same bytes, hard links).
small_src=$data/release-small
small_srv=$data/server-small
if [ ! -f "$small_srv/client/windows/manifest.json" ]; then
  rm -rf "$small_src" "$small_srv"
  mkdir -p "$small_src/Game"
  cp -al "$src/Game/Small" "$small_src/Game/Small"
  "$tool" manifest build --version 1.0.0 --base-version 1.0.0 --base "$small_src" --out "$small_srv" >/dev/null
fi
files=()
while IFS= read -r -d '' f; do files+=("${f#"$src"/}"); done < <(cd "$src" && find . -type f -print0 | sort -z)
files=("${files[@]#./}")
bytes=$(cd "$src" && du -cb --apparent-size "${files[@]}" | tail -1 | cut -f1)
small_files=()
for f in "${files[@]}"; do case $f in Game/Small/*) small_files+=("$f") ;; esac; done
small_bytes=$(cd "$src" && du -cb --apparent-size "${small_files[@]}" | tail -1 | cut -f1)

work=$(mktemp -d "$data/run.XXXXXX")
cleanup() {
  nginx_stop "$work/nginx"
  nginx_stop "$work/nginx-small"
  rm -rf "$work"
}
trap cleanup EXIT
# Serves ROOT from a free port with its state in STATE; prints the base URL.
serve() {
  local root=$1 state=$2 try p
  for try in $(seq 1 50); do
    p=$((20000 + (RANDOM % 12000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && nginx_start "$root" "$p" "$state" >/dev/null 2>&1 &&
      curl -sf -o /dev/null "http://127.0.0.1:$p/client/windows/manifest.json"; then
      echo "http://127.0.0.1:$p"
      return 0
    fi
    nginx_stop "$state"
  done
  echo "nginx did not start" >&2
  return 1
}
base=$(serve "$srv" "$work/nginx")
small_base=$(serve "$small_srv" "$work/nginx-small")

# One curl, one connection, every file of the release.
curl_config=$work/curl.conf
for f in "${files[@]}"; do
  printf 'url = "%s/client/windows/base/1.0.0/%s"\noutput = "%s"\n' "$base" "$f" "$f"
done >"$curl_config"
small_config=$work/curl-small.conf
for f in "${small_files[@]}"; do
  printf 'url = "%s/client/windows/base/1.0.0/%s"\noutput = "%s"\n' "$small_base" "$f" "$f"
done >"$small_config"

ours_install() { "$tool" install --root "$work/ours" --cdn-base "$base" >"$work/ours.out"; }
base_install() {
  (cd "$work/curl" && curl -sSf --create-dirs --config "$curl_config" && openssl dgst -sha256 -r "${files[@]}" >/dev/null)
}
ours_verify() { "$tool" install --root "$work/ours" --cdn-base "$base" >"$work/ours.out"; }
base_verify() { (cd "$work/ours" && openssl dgst -sha256 -r "${files[@]}" >/dev/null); }

small_install() { "$tool" install --root "$work/ours" --cdn-base "$small_base" >"$work/ours.out"; }
small_base_install() {
  (cd "$work/curl" && curl -sSf --create-dirs --config "$small_config" && openssl dgst -sha256 -r "${small_files[@]}" >/dev/null)
}

fresh() { rm -rf "$work/ours" "$work/curl"; mkdir -p "$work/curl"; sync; }
prepare() { [ "$cache" = cold ] && { sync; echo 3 >/proc/sys/vm/drop_caches; }; return 0; }

# Seconds that one call of the command took.
timed() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@"
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
mbps() { awk -v n="${line_bytes:-$bytes}" -v t="$1" 'BEGIN { printf "%.0f", n / t / 1000000 }'; }
per_second() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# Median times; the best run of each side follows in brackets, steadier on a busy machine.
line() {  # NAME TARGET then OURS... -- BASELINE...
  local name=$1 target=$2 ours=() baseline=()
  shift 2
  while [ "$1" != -- ]; do ours+=("$1"); shift; done
  shift
  baseline=("$@")
  local om ob bm bb
  om=$(median "${ours[@]}") ob=$(best "${ours[@]}") bm=$(median "${baseline[@]}") bb=$(best "${baseline[@]}")
  printf '%-22s ours %7.3f s (%5s MB/s)  baseline %7.3f s (%5s MB/s)  ratio %s  (target <= %s)  [best: %.3f / %.3f = %s]\n' \
    "$name" "$om" "$(mbps "$om")" "$bm" "$(mbps "$bm")" "$(ratio "$om" "$bm")" "$target" "$ob" "$bb" "$(ratio "$ob" "$bb")"
}

bench_mode() {
  cache=$1
  echo "== $cache page cache ($([ "$cache" = cold ] && echo "dropped before every timed run" ||
    echo "every command run once untimed first")), $runs runs, median"
  local ours=() baseline=() i
  if [ "$cache" = warm ]; then fresh; ours_install; base_install; fi
  for i in $(seq 1 "$runs"); do
    fresh; prepare; ours+=("$(timed ours_install)")
    tail -n 1 "$work/ours.out" | grep -q download:complete || { echo "install failed: $(tail -n 1 "$work/ours.out")" >&2; exit 1; }
    fresh; prepare; baseline+=("$(timed base_install)")
  done
  line "fresh install" 0.9 "${ours[@]}" -- "${baseline[@]}"

  ours=() baseline=()
  fresh; ours_install
  [ "$cache" = warm ] && { ours_verify; base_verify; }
  for i in $(seq 1 "$runs"); do
    prepare; ours+=("$(timed ours_verify)")
    grep -q '"phase":"downloading"' "$work/ours.out" && { echo "the re-run downloaded" >&2; exit 1; }
    prepare; baseline+=("$(timed base_verify)")
  done
  line "verify-only re-run" 1.0 "${ours[@]}" -- "${baseline[@]}"

  ours=() baseline=()
  if [ "$cache" = warm ]; then fresh; small_install; small_base_install; fi
  for i in $(seq 1 "$runs"); do
    fresh; prepare; ours+=("$(timed small_install)")
    tail -n 1 "$work/ours.out" | grep -q download:complete || { echo "install failed: $(tail -n 1 "$work/ours.out")" >&2; exit 1; }
    fresh; prepare; baseline+=("$(timed small_base_install)")
  done
  line_bytes=$small_bytes line "small files alone" 1.0 "${ours[@]}" -- "${baseline[@]}"
  printf '%-22s ours %s files/s  baseline %s files/s\n' "" "$(per_second ${#small_files[@]} "$(median "${ours[@]}")")" \
    "$(per_second ${#small_files[@]} "$(median "${baseline[@]}")")"

  local rss=()
  for i in $(seq 1 "$runs"); do
    fresh; prepare
    /usr/bin/time -v "$tool" install --root "$work/ours" --cdn-base "$base" >"$work/ours.out" 2>"$work/time.txt"
    rss+=("$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")")
  done
  printf '%-22s %.1f MiB  (target <= 32 MiB)\n' "peak memory (max RSS)" "$(awk -v k="$(median "${rss[@]}")" 'BEGIN { print k / 1024 }')"
}

echo "release tree: ${#files[@]} files, $bytes bytes; nginx on $base; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$cache" = both ]; then
  bench_mode cold
  bench_mode warm
else
  bench_mode "$cache"
fi
if [ -x "$bin/bench_pool_hop" ]; then "$bin/bench_pool_hop" "$work" | tail -n 1; fi
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
