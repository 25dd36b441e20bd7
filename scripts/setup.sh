#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with, when missing.
# Idempotent and quiet when nothing is missing. Safe to run as root or with sudo available.
set -euo pipefail

DEB_PACKAGES=(
  # build
  cmake ninja-build pkg-config g++ clang-16 libclang-rt-16-dev
  # libraries
  libcurl4-openssl-dev libssl-dev libasio-dev libbrotli-dev brotli
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev nginx-light curl openssl
  python3 util-linux procps time
  # window shell and its tests under a real X server
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb x11-utils webkit2gtk-driver
  # the page: its browser tests and its font; the launcher's self-update packages
  chromium woff2 libarchive-dev
  # the Windows build: MinGW-w64 (posix threads), Wine for its tests, Windows resources;
  # dpkg-dev for the source packages of the libraries cross-built below
  mingw-w64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 icoutils dpkg-dev
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # One apt at a time on this machine; dpkg's own lock is waited on too.
  flock /tmp/apt-dovra.lock $SUDO apt-get update -qq >/dev/null
  flock /tmp/apt-dovra.lock $SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 \
    "${missing[@]}" >/dev/null
fi

# The libraries the Windows build links, cross-built once per machine into a cache (see the script).
# scripts/test.sh runs it itself, beside the Linux build.
if [ "${DOVRA_SETUP_MINGW_LIBS:-1}" = 1 ]; then
  bash "$(dirname "$0")/mingw-libs.sh"
fi

# The page's npm packages, pinned by package-lock.json: installed when node_modules is missing or
# older than the lock file.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$root/node_modules/.package-lock.json" ] || [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
  echo "setup: installing the page's npm packages (npm ci)" >&2
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
