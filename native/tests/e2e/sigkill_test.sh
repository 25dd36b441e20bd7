#!/usr/bin/env bash
# SIGKILL at many points of a first install and of the update after it, each followed by a run that
# picks up where the killed one stopped. After every kill, version.json is absent or one complete
# text, every game file in place has a published digest, and later runs resume partial files with
# Range requests from where they ended. The server is throttled so that kills land mid-file.
. "$(dirname "$0")/lib.sh"
e2e_init sigkill "$1"
window=33554432

base=$E2E_WORK/release/base
patch=$E2E_WORK/release/patch
mkdir -p "$base/Game/Paks" "$base/Game/Movies" "$patch/Game/Paks"
head -c 41943040 /dev/urandom >"$base/Game/Paks/a.pak"              # 40 MiB: two range windows
head -c 20971520 /dev/urandom >"$base/Game/Paks/b.pak"
head -c 20000000 /dev/urandom >"$base/Game/Movies/c d #3.bik"
printf 'small\n' >"$base/Game/small.txt"
: >"$base/Game/empty.bin"
head -c 25165824 /dev/urandom >"$patch/Game/Paks/b.pak"             # replaces the base's b.pak
head -c 8388608 /dev/urandom >"$patch/Game/Paks/new.pak"

www=$E2E_WORK/www
"$E2E_TOOL" manifest build --version 1.0.0 --base-version 1.0.0 --base "$base" --out "$E2E_WORK/p100" >/dev/null ||
  die "manifest build 1.0.0"
"$E2E_TOOL" manifest build --version 1.0.1 --base-version 1.0.0 --base "$base" --patch "$patch" --from-base 1.0.0 \
  --out "$www" >/dev/null || die "manifest build 1.0.1"
WWW=$www
M100=$E2E_WORK/p100/client/windows/manifest.json
M101=$E2E_WORK/m101.json
cp "$www/client/windows/manifest.json" "$M101"
serve_manifest "$M100"
e2e_serve "$www" 40m

# The digests a game path may hold at any moment: any release's copy of it.
declare -A allowed
while IFS= read -r -d '' f; do allowed[${f#"$base"/}]+=" $(sha "$f")"; done < <(find "$base" -type f -print0)
while IFS= read -r -d '' f; do allowed[${f#"$patch"/}]+=" $(sha "$f")"; done < <(find "$patch" -type f -print0)

root=$E2E_WORK/root
text100=$(version_text 1.0.0 1.0.0)
text101=$(version_text 1.0.1 1.0.0)
declare -A digest_cache   # "inode size mtime" of a file in place -> its digest
partial_lengths=""        # "path length" of every partial file seen after a kill
kills=0

check_after_kill() {  # ALLOWED_VERSION_TEXTS... ("" first: no version.json is allowed too)
  local label="after kill $kills" rel key d len ok t
  if [ -e "$root/version.json" ]; then
    ok=0
    for t in "$@"; do
      [ -n "$t" ] && [ "$(cat "$root/version.json")" == "$t" ] && [ "$(stat -c %s "$root/version.json")" == "${#t}" ] && ok=1
    done
    [ $ok == 1 ] || die "$label: version.json is torn or wrong:"$'\n'"$(od -c "$root/version.json" | head)"
  elif [ "$1" != "" ]; then
    die "$label: version.json vanished"
  fi
  for rel in "${!allowed[@]}"; do
    [ -e "$root/$rel" ] || continue
    key=$(stat -c '%i %s %Y' "$root/$rel")
    d=${digest_cache[$key]:-}
    if [ -z "$d" ]; then
      d=$(openssl dgst -sha256 -r "$root/$rel" | cut -d' ' -f1)
      digest_cache[$key]=$d
    fi
    [[ "${allowed[$rel]} " == *" $d "* ]] || die "$label: $rel is in place with unpublished content $d"
    if [ -e "$root/$rel.dovra_dl" ]; then
      len=$(stat -c %s "$root/$rel.dovra_dl")
      partial_lengths+="$rel"$'\t'"$len"$'\n'
    fi
  done
  for rel in "${!allowed[@]}"; do
    if [ ! -e "$root/$rel" ] && [ -e "$root/$rel.dovra_dl" ]; then
      partial_lengths+="$rel"$'\t'"$(stat -c %s "$root/$rel.dovra_dl")"$'\n'
    fi
  done
}

# Bytes of game files and partial files in the install folder: how far the runs have come.
bytes_on_disk() {
  local rel files=()
  for rel in "${!allowed[@]}"; do files+=("$root/$rel" "$root/$rel.dovra_dl"); done
  stat -c %s -- "${files[@]}" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'
}

debug() { [ -z "${E2E_DEBUG:-}" ] || echo "kill $kills: $* (on disk: $(bytes_on_disk))" >&2; }

# One install run, killed after DELAY seconds, or once GROWTH more bytes are on disk than when it
# started (the machine's load then cannot push every kill past the end).
run_killed() {  # delay DELAY | growth BYTES
  local from pid waited=0
  from=$(bytes_on_disk)
  "$E2E_TOOL" install --root "$root" --cdn-base "$E2E_BASE" --time-scale 0.1 >"$E2E_WORK/killed.out" 2>&1 &
  pid=$!
  if [ "$1" == delay ]; then
    sleep "$2"
  else
    while kill -0 "$pid" 2>/dev/null && [ $(($(bytes_on_disk) - from)) -lt "$2" ]; do
      sleep 0.01
      waited=$((waited + 1))
      if [ $waited -ge 3000 ]; then
        kill -KILL "$pid" 2>/dev/null
        die "a run made no progress for 30 s: $(cat "$E2E_WORK/killed.out")"
      fi
    done
  fi
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  kills=$((kills + 1))
  debug "$1 $2"
}

# Kills before any byte can have arrived, then after steps of growth of varying size.
early=(0 0.02 0.1)
steps=(4000000 7000000 1500000 11000000 5000000 2500000)

# Phase 1: the first install of 1.0.0, killed until a run got through to version.json, then twice
# more while the complete install is only verified.
i=0
while [ "$(cat "$root/version.json" 2>/dev/null)" != "$text100" ]; do
  [ $i -lt 40 ] || die "the first install did not finish within 40 killed runs"
  if [ $i -lt ${#early[@]} ]; then run_killed delay "${early[$i]}"; else run_killed growth "${steps[$((i % ${#steps[@]}))]}"; fi
  check_after_kill "" "$text100"
  i=$((i + 1))
done
first_kills=$kills
for d in 0.05 0.3; do run_killed delay "$d"; check_after_kill "$text100"; done

# Phase 2: the update to 1.0.1 (patch only), killed the same way.
serve_manifest "$M101"
i=0
while [ "$(cat "$root/version.json")" != "$text101" ]; do
  [ $i -lt 30 ] || die "the update did not finish within 30 killed runs"
  if [ $i -lt ${#early[@]} ]; then run_killed delay "${early[$i]}"; else run_killed growth "${steps[$((i % ${#steps[@]}))]}"; fi
  check_after_kill "$text100" "$text101"
  i=$((i + 1))
done
[ $first_kills -ge 8 ] || die "only $first_kills kills landed in the first install"

# A run without a kill completes the install.
install_into "$root" "$E2E_WORK/final" || die "final run exited $?: $(cat "$E2E_WORK/final" "$E2E_WORK/final.err")"
expect_complete "$E2E_WORK/final"
expect_version_file "$root" 1.0.1 1.0.0
expect_tree_has "$root" "$patch"
while IFS= read -r -d '' f; do
  rel=${f#"$base"/}
  [ -e "$patch/$rel" ] && continue
  expect_eq "digest of $rel" "$(sha "$f")" "$(sha "$root/$rel")"
done < <(find "$base" -type f -print0)
expect_no_temporaries "$root"

# Resumes: every ranged request that starts off the 32 MiB grid continues a partial file seen after a
# kill (at its length, or a whole window past it).
resumes=0
while IFS=$'\t' read -r path status range; do
  start=${range#bytes=}
  start=${start%-*}
  [ "$range" == "-" ] && continue
  [ $((start % window)) == 0 ] && continue
  rel=${path#/client/windows/base/1.0.0/}
  rel=${rel#/client/windows/patch/1.0.1/}
  found=0
  while IFS=$'\t' read -r p len; do
    [ "$p" == "$rel" ] && [ "$start" -ge "$len" ] && [ $(((start - len) % window)) == 0 ] && found=1
  done <<<"$partial_lengths"
  [ $found == 1 ] || die "request for $rel from byte $start matches no partial file left by a kill"
  resumes=$((resumes + 1))
done < <(e2e_requests)
[ $resumes -ge 3 ] || die "only $resumes resumed requests in $kills kills"$'\n'"$(e2e_requests)"
echo "sigkill: $kills kills ($first_kills in the first install), $resumes resumed requests"
