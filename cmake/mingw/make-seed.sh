#!/usr/bin/env bash
# Prints the results of a configured build's platform checks (HAVE_*, SIZEOF_* and the like, the
# INTERNAL entries of its CMakeCache.txt) as an initial cache for `cmake -C`, so that a later
# configure of the same library for the same toolchain skips those checks.
#   make-seed.sh BUILD_DIR LIBRARY > cmake/mingw/LIBRARY-cache.cmake
set -euo pipefail
echo "# Results of $2's configure checks for x86_64-w64-mingw32 (GCC 12, MinGW-w64 10), made by"
echo "# cmake/mingw/make-seed.sh; scripts/mingw-libs.sh passes them to cmake -C to skip the checks."
grep -E '^[A-Za-z][A-Za-z0-9_]*:INTERNAL=' "$1/CMakeCache.txt" |
  grep -Ev '^(CMAKE_|_|FIND_PACKAGE_MESSAGE_DETAILS_|ENABLE_|[A-Za-z0-9_]*_(BINARY_DIR|SOURCE_DIR|IS_TOP_LEVEL):)' |
  grep -Ev '^[A-Za-z0-9_]*(_FOUND|_LIBRARIES|_INCLUDE_DIRS?|_VERSION|_CFLAGS|_LDFLAGS)[A-Za-z0-9_]*:' |
  sed -E 's/^([A-Za-z0-9_]+):INTERNAL=(.*)$/set(\1 "\2" CACHE INTERNAL "")/' | sort
