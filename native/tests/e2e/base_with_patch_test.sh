#!/usr/bin/env bash
# 1.0.1 (patch from its own base 1.0.0) into an empty install folder: the base files that the patch
# does not replace, then the patch files.
. "$(dirname "$0")/lib.sh"
e2e_init base_with_patch "$1"
make_releases
serve_manifest "$M101"
e2e_serve "$WWW"

root=$E2E_WORK/root
install_into "$root" "$E2E_WORK/out" || die "install exited $?: $(cat "$E2E_WORK/out.err")"
expect_complete "$E2E_WORK/out"
expect_version_file "$root" 1.0.1 1.0.0
expect_no_temporaries "$root"

exe=Game/Binaries/Win64/DovraClient-Win64-Shipping.exe
expect_eq "overridden path holds the patch" "$(sha "$PATCH101/$exe")" "$(sha "$root/$exe")"
expect_tree_has "$root" "$PATCH101"
while IFS= read -r -d '' f; do
  rel=${f#"$BASE101"/}
  [ "$rel" == "$exe" ] && continue
  expect_eq "digest of base file $rel" "$(sha "$f")" "$(sha "$root/$rel")"
done < <(find "$BASE101" -type f -print0)
expect_eq "installed files" "$( (cd "$BASE101" && find . -type f -printf '%P\n'; cd "$PATCH101" && find . -type f -printf '%P\n') | sort -u)" \
  "$(cd "$root" && find . -type f ! -name version.json -printf '%P\n' | sort)"

# The base copy of the replaced file is never fetched; base rows come before patch rows.
expect_eq "requests, in order" "$( (echo "/client/windows/manifest.json"
  cd "$BASE101" && find . -type f -size +0c ! -path "./$exe" -printf '%P\n' | sed 's|^|/client/windows/base/1.0.0/|' | sort
  cd "$PATCH101" && find . -type f -printf '%P\n' | sed 's|^|/client/windows/patch/1.0.1/|' | sort))" \
  "$(e2e_paths | { read -r m; echo "$m"; grep '/base/' | sort; } )
$(e2e_paths | grep '/patch/' | sort)"
last_base=$(e2e_paths | grep -n '/base/' | tail -1 | cut -d: -f1)
first_patch=$(e2e_paths | grep -n '/patch/' | head -1 | cut -d: -f1)
[ "$last_base" -lt "$first_patch" ] || die "a patch file was fetched before a base file"
