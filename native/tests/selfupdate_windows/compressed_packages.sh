#!/usr/bin/env bash
# Packages of a whole Windows launcher 1.0.2 (the stand-in LAUNCHER, its stamp and sq.version) that
# are tar archives but not zstd-compressed ones, made with the system's tar, gzip and lz4:
# OUT/gzip.pkg, OUT/lz4.pkg and OUT/tar.pkg (no compression). The updater must refuse each.
set -euo pipefail
out=$1
launcher=$2
stage=$out/stage
rm -rf "$out"
mkdir -p "$stage"
cp "$launcher" "$stage/dovra-launcher.exe"
printf '1.0.2' >"$stage/stamp.txt"
printf '{"id":"dovra-launcher","version":"1.0.2","channel":"windows","exe":"dovra-launcher.exe"}' >"$stage/sq.version"
tar -C "$stage" -cf "$out/tar.pkg" .
gzip -c "$out/tar.pkg" >"$out/gzip.pkg"
lz4 -q -c "$out/tar.pkg" >"$out/lz4.pkg"
rm -rf "$stage"
