#!/usr/bin/env bash
# Cross-builds, once per machine, the libraries the Windows build links that Debian ships for MinGW
# only as source: curl (Schannel), brotli (decoder), zstd, libarchive (tar + zstd) and GoogleTest.
# Each is built from Debian's source package into a cache folder named after the package and its
# version, outside any work tree, so that later builds and CI runs on the same machine reuse it:
#   ${DOVRA_CACHE:-/var/cache/dovra}/mingw/<package>-<version>/{include,lib}
#   ${DOVRA_CACHE:-/var/cache/dovra}/mingw/prefixes   the folders of the current versions, one a line
# The Windows toolchain file (cmake/mingw-w64.cmake) reads the prefixes file. Quiet when every
# library is already built; a failed build leaves nothing in the cache and shows its log.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${DOVRA_CACHE:-/var/cache/dovra}/mingw
seeds=$root/cmake/mingw
mkdir -p "$cache/src" "$cache/logs"
# One builder per machine at a time; a second run waits and then finds the libraries built.
exec 9>"$cache/.lock"
flock 9

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
jobs=${DOVRA_JOBS:-$(nproc)}
apt_lock=/tmp/apt-dovra.lock

# The machine's own Debian archives, as deb-src entries: the suites of this release (and its
# updates and security suites) from /etc/apt/sources.list and the deb822 .sources files.
add_deb_src() {
  local codename list=/etc/apt/sources.list.d/dovra-deb-src.list sources=/etc/apt/sources.list.d/dovra-deb-src.sources
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  local suite_re="^${codename}(-updates|-security)?\$"
  local one_line deb822
  one_line=$({ cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } | awk -v re="$suite_re" '
    $1 == "deb" {
      i = 2; opts = ""
      if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts $i " "; i++ } opts = opts $i " "; i++ }
      if ($(i + 1) ~ re) { $1 = "deb-src " opts; for (j = 2; j < i; j++) $j = ""; print }
    }' | tr -s ' ')
  deb822=$({ cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } | awk -v re="$suite_re" '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && enabled != "no") {
        n = split(suites, s, " "); keep = 0
        for (k = 1; k <= n; k++) if (s[k] ~ re) keep = 1
        if (keep) printf "Types: deb-src\n%s\n\n", body
      }
      types = ""; suites = ""; body = ""; enabled = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    {
      key = $1; sub(/:$/, "", key); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      if (key == "Types") { types = value; next }
      if (key == "Enabled") enabled = tolower(value)
      if (key == "Suites") suites = value
      body = body (body == "" ? "" : "\n") $0
    }
    END { flush() }')
  [ -n "$one_line$deb822" ] || { echo "setup: no Debian archive of $codename found in the apt sources" >&2; exit 1; }
  [ -z "$one_line" ] || echo "$one_line" | $SUDO tee "$list" >/dev/null
  [ -z "$deb822" ] || printf "%s\n" "$deb822" | $SUDO tee "$sources" >/dev/null
  # Only the new entries are fetched: the binary lists stay as they are.
  local parts
  for parts in "$list" "$sources"; do
    [ -f "$parts" ] || continue
    flock "$apt_lock" $SUDO apt-get update -qq -o Dir::Etc::SourceList="$parts" -o Dir::Etc::SourceParts=- \
      -o APT::Get::List-Cleanup=0 >/dev/null
  done
}

# The versions apt offers of a source package, newest first.
source_versions() {
  local sorted=() v i
  for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u); do
    for ((i = ${#sorted[@]}; i > 0; i--)); do
      dpkg --compare-versions "${sorted[i - 1]}" ge "$v" && break
      sorted[i]=${sorted[i - 1]}
    done
    sorted[i]=$v
  done
  printf '%s\n' "${sorted[@]}"
}

# Unpacks a source package once under $cache/src; fails when apt cannot fetch that version.
fetch_source() { # package version
  local dir=$cache/src/$1-$2
  [ -f "$dir/.unpacked" ] && return 0
  rm -rf "$dir" "$dir.tmp"
  mkdir -p "$dir.tmp"
  if ! (cd "$dir.tmp" && apt-get source -qq --only-source "$1=$2" >"$cache/logs/$1-$2-source.log" 2>&1); then
    rm -rf "$dir.tmp"
    return 1
  fi
  mv "$(find "$dir.tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)" "$dir"
  rm -rf "$dir.tmp"
  touch "$dir/.unpacked"
}

# Picks the version of a source package to use: the newest one that is built already or that apt
# can fetch (a mirror may list an update whose files it lacks). Sets chosen[name].
declare -A chosen=()
choose() { # name source-package
  local v
  for v in $(source_versions "$2"); do
    if [ -f "$cache/$1-$v/.built" ] || fetch_source "$2" "$v"; then
      chosen[$1]=$v
      return 0
    fi
  done
  echo "setup: apt could fetch no source package $2; the last attempt:" >&2
  cat "$cache/logs/$2-"*-source.log >&2 2>/dev/null || true
  exit 1
}

toolchain=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DDOVRA_MINGW_BOOTSTRAP=ON
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_CXX_FLAGS_RELEASE=-O2
  -DCMAKE_INSTALL_MESSAGE=NEVER -Wno-dev)

build_brotli() { # src build prefix
  cmake -S "$1" -B "$2" "${toolchain[@]}" -DBROTLI_DISABLE_TESTS=ON -DBROTLI_BUNDLED_MODE=ON
  cmake --build "$2" -j "$jobs" --target brotlidec-static brotlicommon-static
  mkdir -p "$3/include" "$3/lib/pkgconfig"
  cp -r "$1/c/include/brotli" "$3/include/"
  cp "$2/libbrotlidec-static.a" "$3/lib/libbrotlidec.a"
  cp "$2/libbrotlicommon-static.a" "$3/lib/libbrotlicommon.a"
  write_pc "$3" libbrotlidec "-lbrotlidec -lbrotlicommon" ""
}

build_zstd() {
  cmake -S "$1/build/cmake" -B "$2" "${toolchain[@]}" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_LEGACY_SUPPORT=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF \
    -DZSTD_BUILD_CONTRIB=OFF -DCMAKE_INSTALL_PREFIX="$3"
  cmake --build "$2" -j "$jobs"
  cmake --install "$2" >/dev/null
  write_pc "$3" libzstd "-lzstd" ""
}

build_curl() {
  cmake -S "$1" -B "$2" "${toolchain[@]}" -C "$seeds/curl-cache.cmake" -DCMAKE_INSTALL_PREFIX="$3" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DUSE_WIN32_IDN=ON -DENABLE_UNICODE=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_LTO=OFF -DPICKY_COMPILER=OFF
  cmake --build "$2" -j "$jobs"
  cmake --install "$2" >/dev/null
}

# Tar and zstd only. Its check for CNG looks for "Bcrypt.h", which MinGW ships as bcrypt.h (the name
# its sources include): a header of that name stands in for it.
build_libarchive() { # src build prefix zstd-prefix
  mkdir -p "$2/shim"
  echo '#include <bcrypt.h>' >"$2/shim/Bcrypt.h"
  cmake -S "$1" -B "$2" "${toolchain[@]}" -C "$seeds/libarchive-cache.cmake" -DCMAKE_INSTALL_PREFIX="$3" \
    -DCMAKE_C_FLAGS="-I$2/shim" \
    -DCMAKE_PREFIX_PATH="$4" -DZSTD_INCLUDE_DIR="$4/include" -DZSTD_LIBRARY="$4/lib/libzstd.a" \
    -DENABLE_OPENSSL=OFF -DENABLE_CNG=ON -DENABLE_ZSTD=ON -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZLIB=OFF -DENABLE_BZip2=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_LIBGCC=OFF \
    -DPOSIX_REGEX_LIB=NONE \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_UNZIP=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF \
    -DENABLE_ICONV=OFF -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF -DENABLE_WERROR=OFF -DENABLE_INSTALL=OFF
  cmake --build "$2" -j "$jobs" --target archive_static
  mkdir -p "$3/include" "$3/lib/pkgconfig"
  cp "$1/libarchive/archive.h" "$1/libarchive/archive_entry.h" "$3/include/"
  cp "$2/libarchive/libarchive_static.a" "$3/lib/libarchive.a"
  write_pc "$3" libarchive "-larchive -lbcrypt" "-DLIBARCHIVE_STATIC" "libzstd"
}

build_googletest() {
  cmake -S "$1" -B "$2" "${toolchain[@]}" -DCMAKE_INSTALL_PREFIX="$3" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON \
    -Dgtest_disable_pthreads=OFF
  cmake --build "$2" -j "$jobs"
  cmake --install "$2" >/dev/null
}

# A pkg-config file for a static library: its own flags only, the libraries it needs by name.
write_pc() { # prefix name libs cflags [requires]
  cat >"$1/lib/pkgconfig/$2.pc" <<EOF
prefix=$1
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $2
Description: $2 for x86_64-w64-mingw32 (static)
Version: 0
Requires: ${5:-}
Libs: -L\${libdir} $3
Cflags: -I\${includedir} $4
EOF
}

# Builds one library into its cache folder unless it is there. Runs in the background; its log
# is shown only when it fails.
build() { # name version source [extra]
  local name=$1 version=$2 src=$3 prefix=$cache/$1-$2 work=$cache/build/$1-$2 log=$cache/logs/$1-$2.log start
  [ -f "$prefix/.built" ] && return 0
  start=$(date +%s)
  rm -rf "$prefix" "$prefix.tmp" "$work"
  # In the background, so that errexit holds inside the build steps.
  ("build_$name" "$src" "$work" "$prefix.tmp" "${4:-}") >"$log" 2>&1 &
  if ! wait $!; then
    echo "setup: cross-building $name $version failed; its log ($log):" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
  # The staging folder's name is written into the pkg-config files: point them at the final one.
  find "$prefix.tmp" -name '*.pc' -exec sed -i "s|$prefix.tmp|$prefix|g" {} +
  find "$prefix.tmp" -name '*.cmake' -exec sed -i "s|$prefix.tmp|$prefix|g" {} +
  mv "$prefix.tmp" "$prefix"
  rm -rf "$work"
  echo "$(($(date +%s) - start))" >"$prefix/.built"
  echo "setup: cross-built $name $version for Windows in $(cat "$prefix/.built") s" >&2
}

[ -n "$(source_versions curl)" ] || add_deb_src
choose curl curl
choose brotli brotli
choose zstd libzstd
choose libarchive libarchive
chosen[googletest]=$(dpkg-query -W -f='${Version}' googletest)

# Configure checks run one at a time, so the builds run side by side; libarchive needs zstd.
pids=()
build curl "${chosen[curl]}" "$cache/src/curl-${chosen[curl]}" & pids+=($!)
build brotli "${chosen[brotli]}" "$cache/src/brotli-${chosen[brotli]}" & pids+=($!)
build googletest "${chosen[googletest]}" /usr/src/googletest & pids+=($!)
(build zstd "${chosen[zstd]}" "$cache/src/libzstd-${chosen[zstd]}" &&
 build libarchive "${chosen[libarchive]}" "$cache/src/libarchive-${chosen[libarchive]}" "$cache/zstd-${chosen[zstd]}") &
pids+=($!)
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" = 0 ] || exit 1

for name in curl brotli zstd libarchive googletest; do
  echo "$cache/$name-${chosen[$name]}"
done >"$cache/prefixes.tmp"
mv "$cache/prefixes.tmp" "$cache/prefixes"
