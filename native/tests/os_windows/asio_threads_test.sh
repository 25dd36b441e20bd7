#!/usr/bin/env bash
# The Windows programs' Asio threads are of one kind, POSIX threads (nm): Asio takes POSIX or Win32
# threads by whether winpthreads' headers came before its configuration, and a program built from
# files that saw it differently started an io_context's timer thread as one kind and joined it as
# the other, a join that returned at once while the thread still ran (native/platform/runtime).
set -u
. "$(dirname "$0")/../support/checks.sh"
for exe in "$@"; do
  name=$(basename "$exe")
  kinds=$(x86_64-w64-mingw32-nm -C --defined-only "$exe" | grep -oE 'asio::detail::(posix|win)_thread\b' | sort -u | tr '\n' ' ')
  check "$name starts Asio's threads as POSIX threads only" "asio::detail::posix_thread " "$kinds"
done
checks_done "Asio threads"
