#!/usr/bin/env bash
# First install of a base release into an empty install folder, served by nginx.
. "$(dirname "$0")/lib.sh"
e2e_init first_install "$1"
make_releases
serve_manifest "$M100"
# Capped at 20 MB/s per response, so that the large file takes several of the 100 ms between two
# progress reports however fast the machine is (unthrottled, an idle machine installs it all in less).
e2e_serve "$WWW" 20m

root=$E2E_WORK/root
install_into "$root" "$E2E_WORK/out" || die "install exited $?: $(cat "$E2E_WORK/out.err")"
expect_complete "$E2E_WORK/out"
expect_eq "stderr" "" "$(cat "$E2E_WORK/out.err")"
expect_tree_has "$root" "$BASE100"
expect_eq "installed files" "$(cd "$BASE100" && find . -type f | sort)" \
  "$(cd "$root" && find . -type f ! -name version.json | sort)"
[ -f "$root/Game/Config/empty.ini" ] && [ ! -s "$root/Game/Config/empty.ini" ] || die "the empty file is not empty"
expect_version_file "$root" 1.0.0 1.0.0
expect_eq "version.json size" 51 "$(stat -c %s "$root/version.json")"
expect_no_temporaries "$root"

# Progress events come before the final one and name manifest paths. They are at most 100 ms apart,
# so only a large file of several MiB, served at the rate above, is sure to get one of its own.
if [ "${E2E_LARGE_BYTES:-6000000}" -ge 6000000 ]; then
  grep -q '"phase":"downloading","percent":[0-9]*,"file":"Game/Content/Paks/main #1.pak"' "$E2E_WORK/out" ||
    die "no downloading event for the large file"
fi
expect_eq "events other than progress" '{"event":"download:complete","payload":null}' \
  "$(grep -v '"event":"download:progress"' "$E2E_WORK/out")"

# One request per game file (each is below one range window), every one ranged from byte 0.
expect_eq "requests" "$( (printf '/client/windows/manifest.json\t200\t-\n'
  cd "$BASE100" && find . -type f -size +0c -printf '%s %P\n' | while read -r s p; do
    printf '/client/windows/base/1.0.0/%s\t206\tbytes=0-%s\n' "$p" "$((s - 1))"; done) | sort)" "$(e2e_requests | sort)"
