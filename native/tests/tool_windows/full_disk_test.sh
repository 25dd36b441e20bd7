#!/usr/bin/env bash
# Installs onto a 2 MiB drive (DOVRA_TEST_FULL_DISK, the tmpfs at DOVRA_TEST_FULL_DISK_DIR): a
# release larger than the drive is refused before any download with the free-space text; one that
# passes that check (a file of the right length is already there, with the wrong bytes, and the
# player's own files fill most of the rest) fails when the drive fills, with the system's disk-full
# error. Both end with exit code 1 and one error event.
. "$(dirname "$0")/../e2e/lib.sh"
e2e_init full_disk "$1"
drive=${DOVRA_TEST_FULL_DISK:-}
dir=${DOVRA_TEST_FULL_DISK_DIR:-}
if [ -z "$drive" ] || [ -z "$dir" ] || ! mountpoint -q "$dir"; then
  echo "no small drive mounted here; skipped"
  exit 77
fi
clean_drive() { rm -rf "${dir:?}"/e2e-*; }
trap 'clean_drive; e2e_cleanup' EXIT
clean_drive

mkdir -p "$E2E_WORK/big/Game" "$E2E_WORK/fits/Game"
head -c 3000000 /dev/urandom >"$E2E_WORK/big/Game/big.pak"
printf 'x\n' >"$E2E_WORK/big/small.txt"
head -c 1000000 /dev/urandom >"$E2E_WORK/fits/Game/big.pak"
WWW=$E2E_WORK/www
for r in big fits; do
  "$E2E_TOOL" manifest build --version 1.0.0 --base-version 1.0.0 --base "$E2E_WORK/$r" --out "$E2E_WORK/pub-$r" \
    >/dev/null || die "manifest build $r"
done
mkdir -p "$WWW"
cp -r "$E2E_WORK/pub-big/client" "$WWW/"
e2e_serve "$WWW"

run_on_drive() {  # NAME: an install into the drive's folder e2e-NAME; its exit code returned
  "$E2E_TOOL" install --root "${drive}e2e-$1" --cdn-base "$E2E_BASE" --time-scale 0.1 >"$E2E_WORK/$1.out" \
    2>"$E2E_WORK/$1.err"
}

run_on_drive precheck
expect_eq "exit code of the refused install" 1 "$?"
expect_eq "events of the refused install" \
  '{"event":"download:error","payload":"not enough space: need 3 MB, only 2 MB free"}' "$(cat "$E2E_WORK/precheck.out")"
expect_eq "requests of the refused install" "$(printf '/client/windows/manifest.json\t200\t-')" "$(e2e_requests)"

rm -rf "$WWW/client"
cp -r "$E2E_WORK/pub-fits/client" "$WWW/"
mkdir -p "$dir/e2e-fills/Game" "$dir/e2e-fills/Saved"
head -c 1000000 /dev/zero >"$dir/e2e-fills/Game/big.pak"
head -c 800000 /dev/zero >"$dir/e2e-fills/Saved/player.bin"
run_on_drive fills
expect_eq "exit code of the install that fills the drive" 1 "$?"
line=$(grep -v '"event":"download:progress"' "$E2E_WORK/fills.out")
# The engine's text around the system's own message for error 112 (Wine's differs from Windows'),
# as on Linux around errno 28's; the file is named below the canonical (verbatim) root.
head='{"event":"download:error","payload":"write \\\\?\\Q:\\e2e-fills\\Game\\big.pak: '
tail=' (os error 112)"}'
message=${line#"$head"}
message=${message%"$tail"}
[ "$head$message$tail" == "$line" ] && [ -n "$message" ] && [[ "$message" != *'"'* ]] ||
  die "not the disk-full error for Game/big.pak: $line"
expect_eq "the file already there" "$(head -c 1000000 /dev/zero | sha256sum | cut -d' ' -f1)" "$(sha "$dir/e2e-fills/Game/big.pak")"
[ ! -e "$dir/e2e-fills/version.json" ] || die "version.json written by a failed install"
