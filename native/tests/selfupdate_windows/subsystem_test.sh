#!/usr/bin/env bash
# The updater is a GUI program (subsystem 2): a shortcut's "Update.exe start" opens no console.
# Run with the executables to check.
set -u
. "$(dirname "$0")/../support/checks.sh"
for exe in "$@"; do
  check "subsystem of $(basename "$exe")" "00000002 (Windows GUI)" \
    "$(x86_64-w64-mingw32-objdump -p "$exe" | sed -nE 's/^Subsystem[[:space:]]+([0-9a-f]+)[[:space:]]+(.*)$/\1 \2/p')"
done
checks_done "updater subsystem"
