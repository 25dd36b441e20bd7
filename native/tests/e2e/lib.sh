# Shared by the end-to-end tests: a temporary work folder, a private nginx on a free loopback port,
# release trees published with `dovra-tool manifest build`, and checks that end the test on the first
# failure. Source it, then call e2e_init NAME TOOL.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/nginx.sh"

E2E_NAME=""
E2E_TOOL=""
E2E_WORK=""
E2E_NGINX=""
E2E_PORT=""
E2E_BASE=""
E2E_HELD_PID=""

die() {
  printf 'FAIL [%s] %s\n' "$E2E_NAME" "$*" >&2
  exit 1
}

e2e_cleanup() {
  [ -n "$E2E_NGINX" ] && nginx_stop "$E2E_NGINX"
  [ -n "$E2E_HELD_PID" ] && kill "$E2E_HELD_PID" 2>/dev/null && wait "$E2E_HELD_PID" 2>/dev/null
  [ -n "$E2E_WORK" ] && rm -rf "$E2E_WORK"
}

e2e_init() {  # NAME TOOL
  E2E_NAME=$1
  E2E_TOOL=$2
  [ -x "$E2E_TOOL" ] || die "not an executable: $E2E_TOOL"
  E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/dovra-e2e-$E2E_NAME.XXXXXX")
  E2E_NGINX=$E2E_WORK/nginx
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

# A port nothing listens on. Ports below the usual ephemeral range, starting from a hash of the test
# name and process id, so that parallel tests (and parallel ctest runs in other build folders) spread.
e2e_free_port() {
  local seed i port
  seed=$(printf '%s-%s' "$E2E_NAME" "$$" | cksum | cut -d' ' -f1)
  for i in $(seq 0 500); do
    port=$((20000 + (seed + i * 7919) % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Serves ROOT on a free port, optionally capped at RATE bytes per second per response (nginx
# limit_rate). A token file proves that the server answering is ours and not one that took the port
# first. Sets E2E_PORT and E2E_BASE; the access log starts empty.
e2e_serve() {  # ROOT [RATE]
  local root=$1 rate=${2:-0} token try
  token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s' "$token" >"$root/e2e-token"
  for try in 1 2 3 4 5; do
    E2E_PORT=$(e2e_free_port) || die "no free loopback port"
    if nginx_start "$root" "$E2E_PORT" "$E2E_NGINX" "$rate" 2>"$E2E_WORK/nginx-start.err" &&
      [ "$(curl -s --max-time 5 "http://127.0.0.1:$E2E_PORT/e2e-token")" == "$token" ]; then
      E2E_BASE=http://127.0.0.1:$E2E_PORT
      : >"$E2E_NGINX/access.log"
      return 0
    fi
    nginx_stop "$E2E_NGINX"
  done
  cat "$E2E_WORK/nginx-start.err" >&2
  die "nginx did not start on a free port"
}

# Serves ROOT as e2e_serve does, but from a server of the tests' own (held_server.py) that stops every
# response for URL_PATH after the file's byte OFFSET until e2e_release: a run killed while it waits
# there has that file's first bytes on disk and never its end, whatever the machine's speed. Sets
# E2E_PORT and E2E_BASE; the access log (the same format as nginx's) starts empty.
e2e_serve_held() {  # ROOT URL_PATH OFFSET
  local ready=$E2E_WORK/held-ready line try
  mkdir -p "$E2E_NGINX"
  for try in 1 2 3 4 5; do
    E2E_PORT=$(e2e_free_port) || die "no free loopback port"
    rm -f "$ready"
    mkfifo "$ready"
    python3 "$(dirname "${BASH_SOURCE[0]}")/held_server.py" "$1" "$E2E_PORT" "$E2E_NGINX/access.log" "$2" "$3" \
      >"$ready" 2>"$E2E_WORK/held-server.err" &
    E2E_HELD_PID=$!
    # The server says so once it listens; one that could not take the port ends without a word.
    line=
    read -r -t 30 line <"$ready" || true
    rm -f "$ready"
    if [ "$line" == ready ]; then
      E2E_BASE=http://127.0.0.1:$E2E_PORT
      : >"$E2E_NGINX/access.log"
      return 0
    fi
    kill "$E2E_HELD_PID" 2>/dev/null
    wait "$E2E_HELD_PID" 2>/dev/null
    E2E_HELD_PID=""
  done
  cat "$E2E_WORK/held-server.err" >&2
  die "the held server did not start on a free port"
}

# Ends the held responses and lets every later one through whole; returns once the server has taken it.
e2e_release() {
  curl -s --max-time 10 -o /dev/null "$E2E_BASE/e2e-release" || die "the held server did not take the release"
}

# The requests in the access log since it was last cleared, one per line: the percent-decoded path,
# the status and the Range header ("-" when none was sent), separated by tabs.
e2e_requests() {
  local line path status range
  while IFS= read -r line; do
    path=$(sed -E 's/^[^"]*"GET ([^ ]*) HTTP[^"]*".*/\1/' <<<"$line")
    status=$(sed -E 's/^[^"]*"[^"]*" ([0-9]+) .*/\1/' <<<"$line")
    range=$(sed -E 's/.*"([^"]*)"$/\1/' <<<"$line")
    printf '%s\t%s\t%s\n' "$(printf '%b' "${path//%/\\x}")" "$status" "$range"
  done <"$E2E_NGINX/access.log"
}

e2e_paths() { e2e_requests | cut -f1; }

e2e_clear_log() { : >"$E2E_NGINX/access.log"; }

expect_eq() {  # WHAT EXPECTED ACTUAL
  [ "$2" == "$3" ] || die "$1"$'\n'"  expected: $2"$'\n'"  actual:   $3"
}

sha() { sha256sum "$1" | cut -d' ' -f1; }

# The exact bytes the launcher writes to version.json.
version_text() {  # VERSION BASE_VERSION
  printf '{\n  "version": "%s",\n  "base_version": "%s"\n}' "$1" "$2"
}

expect_version_file() {  # ROOT VERSION BASE_VERSION
  [ -f "$1/version.json" ] || die "no version.json in $1"
  version_text "$2" "$3" >"$E2E_WORK/expected-version.json"
  cmp -s "$E2E_WORK/expected-version.json" "$1/version.json" ||
    die "version.json is not the text for $2 on $3:"$'\n'"$(od -c "$1/version.json" | head -8)"
}

# Every file below SRC (a release folder) is in ROOT at the same relative path with the same digest.
expect_tree_has() {  # ROOT SRC
  local rel
  while IFS= read -r -d '' rel; do
    rel=${rel#"$2"/}
    [ -f "$1/$rel" ] || die "missing installed file $rel"
    expect_eq "digest of $rel" "$(sha "$2/$rel")" "$(sha "$1/$rel")"
  done < <(find "$2" -type f -print0)
}

expect_no_temporaries() {  # ROOT
  local left
  left=$(find "$1" -name '*.dovra_dl' -o -name '*.dovra_tmp')
  expect_eq "temporary files left in $1" "" "$left"
}

# The last line of an install's output.
expect_complete() {  # OUTPUT_FILE
  expect_eq "last event" '{"event":"download:complete","payload":null}' "$(tail -n 1 "$1")"
}

# Release folders and a server tree holding both releases. The base of 1.0.0 has nested folders,
# names with spaces and '#', an empty file and a large file (E2E_LARGE_BYTES, several MiB unless
# set). The manifest of 1.0.1 keeps base 1.0.0 but no longer names Game/Old/legacy.dat, and its
# patch replaces the game executable and adds a pak. Sets BASE100 (1.0.0's files), BASE101 (the base that 1.0.1 names), PATCH101, WWW (served
# folder) and the manifests M100 and M101; serve_manifest picks the one the server hands out.
make_releases() {
  BASE100=$E2E_WORK/release/base-1.0.0
  BASE101=$E2E_WORK/release/base-1.0.1
  PATCH101=$E2E_WORK/release/patch-1.0.1
  WWW=$E2E_WORK/www
  local b=$BASE100 exe=Game/Binaries/Win64/DovraClient-Win64-Shipping.exe
  mkdir -p "$b/Game/Binaries/Win64" "$b/Game/Content/Paks" "$b/Game/Content/Movies" "$b/Game/Config" \
    "$b/Game/Old" "$PATCH101/Game/Binaries/Win64" "$PATCH101/Game/Content/Paks"
  head -c "${E2E_LARGE_BYTES:-6000000}" /dev/urandom >"$b/Game/Content/Paks/main #1.pak"
  head -c 100000 /dev/urandom >"$b/Game/Content/Movies/intro movie.bik"
  printf 'game build 1.0.0\n' >"$b/$exe"
  : >"$b/Game/Config/empty.ini"
  printf '[Game]\nName=Dovra\n' >"$b/Game/Config/Default Game.ini"
  printf 'notes\n' >"$b/Release Notes #1.txt"
  printf 'legacy\n' >"$b/Game/Old/legacy.dat"
  cp -r "$b" "$BASE101"
  rm -r "$BASE101/Game/Old"
  printf 'game build 1.0.1\n' >"$PATCH101/$exe"
  head -c 1000000 /dev/urandom >"$PATCH101/Game/Content/Paks/patch #2.pak"

  local out=$E2E_WORK/publish
  "$E2E_TOOL" manifest build --version 1.0.0 --base-version 1.0.0 --base "$BASE100" --out "$out/100" >/dev/null ||
    die "manifest build 1.0.0"
  "$E2E_TOOL" manifest build --version 1.0.1 --base-version 1.0.0 --base "$BASE101" --patch "$PATCH101" \
    --from-base 1.0.0 --out "$out/101" >/dev/null || die "manifest build 1.0.1"
  mkdir -p "$WWW/client/windows"
  cp -r "$out/100/client/windows/base" "$out/101/client/windows/patch" "$WWW/client/windows/"
  M100=$out/100/client/windows/manifest.json
  M101=$out/101/client/windows/manifest.json
}

serve_manifest() {  # MANIFEST_FILE
  cp "$1" "$WWW/client/windows/manifest.json.new"
  mv "$WWW/client/windows/manifest.json.new" "$WWW/client/windows/manifest.json"
}

install_into() {  # ROOT OUTPUT_FILE: one install run, its exit code returned
  "$E2E_TOOL" install --root "$1" --cdn-base "$E2E_BASE" --time-scale 0.1 >"$2" 2>"$2.err"
}
