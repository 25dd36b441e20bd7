#!/usr/bin/env bash
# An install that is already up to date: every file is hashed, nothing but the manifest is fetched,
# and the update check agrees.
. "$(dirname "$0")/lib.sh"
e2e_init rerun "$1"
make_releases
serve_manifest "$M101"
e2e_serve "$WWW"

root=$E2E_WORK/root
install_into "$root" "$E2E_WORK/first" || die "first install exited $?: $(cat "$E2E_WORK/first.err")"
cp "$root/version.json" "$E2E_WORK/version-before"
before=$(cd "$root" && find . -type f -printf '%P %s %T@\n' | sort)

e2e_clear_log
install_into "$root" "$E2E_WORK/out" || die "re-run exited $?: $(cat "$E2E_WORK/out.err")"
expect_complete "$E2E_WORK/out"
expect_eq "phases of the re-run" '"phase":"verifying"' \
  "$(grep -o '"phase":"[a-z]*"' "$E2E_WORK/out" | sort -u)"
expect_eq "events of the re-run" "download:complete download:progress" \
  "$(grep -o '"event":"[^"]*"' "$E2E_WORK/out" | sed 's/"event":"\(.*\)"/\1/' | sort -u | tr '\n' ' ' | sed 's/ $//')"
expect_eq "requests of the re-run" "$(printf '/client/windows/manifest.json\t200\t-')" "$(e2e_requests)"
# Game files are not rewritten; only version.json is replaced, with the same text.
expect_eq "game files untouched" "$(grep -v '^version.json ' <<<"$before")" \
  "$(cd "$root" && find . -type f -printf '%P %s %T@\n' | sort | grep -v '^version.json ')"
cmp -s "$E2E_WORK/version-before" "$root/version.json" || die "version.json changed"
expect_version_file "$root" 1.0.1 1.0.0
expect_no_temporaries "$root"

out=$("$E2E_TOOL" check --root "$root" --cdn-base "$E2E_BASE" --time-scale 0.01 2>&1) || die "check exited $?: $out"
expect_eq "check" '{"up_to_date":true,"local_version":"1.0.1","remote_version":"1.0.1"}' "$out"
