#!/usr/bin/env bash
# The update check against a server that refuses connections: the chain text on stderr, exit 1.
. "$(dirname "$0")/lib.sh"
e2e_init check_down "$1"
port=$(e2e_free_port) || die "no free loopback port"
mkdir -p "$E2E_WORK/root"

out=$("$E2E_TOOL" check --root "$E2E_WORK/root" --cdn-base "http://127.0.0.1:$port" --time-scale 0.01 \
  2>"$E2E_WORK/err")
rc=$?
expect_eq "exit code" 1 "$rc"
expect_eq "stdout" "" "$out"
expect_eq "stderr" "manifest fetch: [net: connect]: error sending request for url (http://127.0.0.1:$port/client/windows/manifest.json): client error (Connect): Connection refused (os error 111)" \
  "$(cat "$E2E_WORK/err")"

# The download task reports the same text as its one final event and sends no progress.
"$E2E_TOOL" install --root "$E2E_WORK/root" --cdn-base "http://127.0.0.1:$port" --time-scale 0.01 \
  >"$E2E_WORK/out" 2>"$E2E_WORK/err"
expect_eq "install exit code" 1 "$?"
expect_eq "install events" "{\"event\":\"download:error\",\"payload\":\"manifest fetch: [net: connect]: error sending request for url (http://127.0.0.1:$port/client/windows/manifest.json): client error (Connect): Connection refused (os error 111)\"}" \
  "$(cat "$E2E_WORK/out")"
[ ! -e "$E2E_WORK/root/version.json" ] || die "version.json written after a failed fetch"
