#!/bin/sh
# A 2 MiB tmpfs mapped as drive Q: of the Wine prefix, for the full-disk test.
#   full_disk.sh setup DIR    mount DIR and map it (prints nothing and exits 0 where it cannot)
#   full_disk.sh teardown DIR unmap and unmount
# The test finds the drive through DOVRA_TEST_FULL_DISK=Q:\ and skips when nothing answers there.
set -u
action=$1
dir=$2
prefix=${WINEPREFIX:-}
if [ -z "$prefix" ]; then echo "full_disk.sh: no WINEPREFIX; the test skips"; exit 0; fi
link="$prefix/dosdevices/q:"
case $action in
  setup)
    mkdir -p "$dir"
    if ! mountpoint -q "$dir"; then
      mount -t tmpfs -o size=2m tmpfs "$dir" 2>/dev/null || { echo "full_disk.sh: cannot mount a tmpfs here; the test skips"; exit 0; }
    fi
    mkdir -p "$prefix/dosdevices"
    ln -sfn "$dir" "$link"
    ;;
  teardown)
    [ -L "$link" ] && rm -f "$link"
    mountpoint -q "$dir" && umount "$dir"
    rmdir "$dir" 2>/dev/null
    ;;
esac
exit 0
