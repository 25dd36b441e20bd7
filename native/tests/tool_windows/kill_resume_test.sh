#!/usr/bin/env bash
# A first install killed while a file arrives, then a run that resumes that file with a Range
# request from the length of its partial file and completes the install. After the kill nothing
# unverified is in place and version.json is absent. The server holds the file's body at a byte
# past the engine's first 2 MiB write batch until the kill is done, so the kill always lands with
# part of the file on disk and never after its end, however fast or slow the machine is.
. "$(dirname "$0")/../e2e/lib.sh"
e2e_init kill_resume "$1"

base=$E2E_WORK/release/base
mkdir -p "$base/Game/Paks"
head -c 5000000 /dev/urandom >"$base/Game/Paks/a.pak"
printf 'small\n' >"$base/Game/small.txt"
WWW=$E2E_WORK/www
"$E2E_TOOL" manifest build --version 1.0.0 --base-version 1.0.0 --base "$base" --out "$WWW" >/dev/null ||
  die "manifest build"
held=3000000
e2e_serve_held "$WWW" /client/windows/base/1.0.0/Game/Paks/a.pak $held

root=$E2E_WORK/root
partial=$root/Game/Paks/a.pak.dovra_dl
partial_len() { stat -c %s "$partial" 2>/dev/null || echo 0; }

"$E2E_TOOL" install --root "$root" --cdn-base "$E2E_BASE" --time-scale 0.1 >"$E2E_WORK/killed.out" 2>&1 &
pid=$!
# Until the kill, the file cannot end: the wait is for its first batch to reach the disk.
waited=0
while [ "$(partial_len)" -eq 0 ]; do
  kill -0 "$pid" 2>/dev/null || die "the run ended before it was killed: $(cat "$E2E_WORK/killed.out")"
  sleep 0.02
  waited=$((waited + 1))
  [ $waited -lt 1500 ] || { kill -KILL "$pid"; die "no partial file after 30 s: $(cat "$E2E_WORK/killed.out")"; }
done
kill -KILL "$pid"
wait "$pid" 2>/dev/null
e2e_release

[ ! -e "$root/version.json" ] || die "version.json written by a killed first install"
[ ! -e "$root/Game/Paks/a.pak" ] || die "the killed file is in place"
len=$(partial_len)
[ "$len" -gt 0 ] && [ "$len" -le $held ] || die "partial file of $len bytes after the kill (the server sent $held)"
grep -q '"event":"download:error"' "$E2E_WORK/killed.out" && die "the killed run reported an error"

e2e_clear_log
install_into "$root" "$E2E_WORK/out" || die "resumed run exited $?: $(cat "$E2E_WORK/out" "$E2E_WORK/out.err")"
expect_complete "$E2E_WORK/out"
expect_eq "stderr" "" "$(cat "$E2E_WORK/out.err")"
expect_tree_has "$root" "$base"
expect_version_file "$root" 1.0.0 1.0.0
expect_no_temporaries "$root"
# The partial file went on from its end; the small file, if the killed run had not fetched it yet,
# from byte 0.
requests=$(e2e_requests | grep -v '/client/windows/manifest.json')
expect_eq "request for the killed file" "$(printf '/client/windows/base/1.0.0/Game/Paks/a.pak\t206\tbytes=%s-4999999' "$len")" \
  "$(grep 'a.pak' <<<"$requests")"
