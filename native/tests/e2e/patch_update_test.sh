#!/usr/bin/env bash
# An installed 1.0.0 updated to 1.0.1 (patch from base 1.0.0): only the patch files travel.
. "$(dirname "$0")/lib.sh"
e2e_init patch_update "$1"
make_releases
serve_manifest "$M100"
e2e_serve "$WWW"

root=$E2E_WORK/root
install_into "$root" "$E2E_WORK/first" || die "first install exited $?: $(cat "$E2E_WORK/first.err")"
expect_version_file "$root" 1.0.0 1.0.0
# A file of the player's own, which no manifest names.
mkdir -p "$root/Saved"
printf 'fullscreen=1\n' >"$root/Saved/settings.ini"

serve_manifest "$M101"
e2e_clear_log
install_into "$root" "$E2E_WORK/out" || die "update exited $?: $(cat "$E2E_WORK/out.err")"
expect_complete "$E2E_WORK/out"
expect_version_file "$root" 1.0.1 1.0.0
expect_tree_has "$root" "$PATCH101"
expect_no_temporaries "$root"

# Only the manifest and the patch files were asked for.
expect_eq "requests" "$( (printf '/client/windows/manifest.json\t200\t-\n'
  cd "$PATCH101" && find . -type f -printf '%s %P\n' | while read -r s p; do
    printf '/client/windows/patch/1.0.1/%s\t206\tbytes=0-%s\n' "$p" "$((s - 1))"; done) | sort)" "$(e2e_requests | sort)"
# The patch-only plan hashes and fetches nothing but patch paths (events may be thinned by the
# throttle, so every file they name must be a patch file).
unexpected=$(grep -o '"file":"[^"]*"' "$E2E_WORK/out" | sed 's/"file":"\(.*\)"/\1/' | sort -u |
  comm -23 - <(cd "$PATCH101" && find . -type f -printf '%P\n' | sort))
expect_eq "files in events that are not patch files" "" "$unexpected"

# Base files untouched by the patch are still those of 1.0.0, including the one 1.0.1 no longer
# names, and the player's own file stays.
exe=Game/Binaries/Win64/DovraClient-Win64-Shipping.exe
while IFS= read -r -d '' f; do
  rel=${f#"$BASE100"/}
  [ "$rel" == "$exe" ] && continue
  expect_eq "digest of base file $rel" "$(sha "$f")" "$(sha "$root/$rel")"
done < <(find "$BASE100" -type f -print0)
[ -f "$root/Game/Old/legacy.dat" ] || die "a file the manifest no longer names was removed"
expect_eq "player's file" "fullscreen=1" "$(cat "$root/Saved/settings.ini")"
