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
  # packages in other compressions than the launcher's, which the self-update must refuse
  lz4 zstd gzip tar
  # window shell and its tests under a real X server
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb x11-utils webkit2gtk-driver
  # the page: its browser tests and its font; the launcher's self-update packages
  chromium chromium-driver woff2 libarchive-dev
  # a locale with a decimal comma, for the tests that texts keep their decimal point
  locales
  # the Windows build: MinGW-w64 (posix threads), Wine for its tests, Windows resources;
  # dpkg-dev for the source packages of the libraries cross-built below. Wine's preloader reserves
  # the low Windows addresses before Linux maps anything into a new process: without it a Wine
  # program now and then does not start ("failed to map the shared user data", c0000018).
  mingw-w64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 wine64-preloader icoutils dpkg-dev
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

# de_DE.UTF-8, generated once: listed in locale.gen so that a later locale-gen keeps it.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: generating the de_DE.UTF-8 locale" >&2
  if ! grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen >/dev/null
fi

# The page's npm packages, pinned by package-lock.json: installed when node_modules is missing or
# older than the lock file.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$root/node_modules/.package-lock.json" ] || [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
  echo "setup: installing the page's npm packages (npm ci)" >&2
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

# The WebView2 SDK for the Windows build (headers and WebView2Loader.dll), from NuGet through a
# project file that only references it, restored into the build tree; skipped once it is there.
WEBVIEW2_VERSION=1.0.3719.77
webview2_dir="$root/build/sdk/webview2"
if [ ! -d "$webview2_dir/packages/microsoft.web.webview2/$WEBVIEW2_VERSION/build/native/include" ]; then
  echo "setup: restoring the WebView2 SDK $WEBVIEW2_VERSION (dotnet restore)" >&2
  if ! command -v dotnet >/dev/null; then
    echo "setup: the WebView2 SDK comes from NuGet through dotnet restore, and dotnet is not installed" >&2
    exit 1
  fi
  mkdir -p "$webview2_dir"
  net_major=$(dotnet --version | cut -d. -f1)
  cat > "$webview2_dir/webview2.csproj" <<PROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net$net_major.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$WEBVIEW2_VERSION" /></ItemGroup>
</Project>
PROJ
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$webview2_dir/webview2.csproj" --packages "$webview2_dir/packages" --verbosity quiet >/dev/null
fi
