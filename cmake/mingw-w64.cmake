# Cross-compiling for 64-bit Windows 10 and later with MinGW-w64's GCC, posix thread model (the one
# whose libstdc++ has std::thread and std::mutex). Used by the windows preset and by
# scripts/mingw-libs.sh, which builds the libraries this file then finds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
# Static, or the programs need MinGW's runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Headers and libraries only from MinGW's own tree and the cross-built libraries, never from the
# host's /usr (whose headers are Linux's).
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DOVRA_MINGW_BOOTSTRAP DOVRA_CACHE)
if(NOT DOVRA_MINGW_BOOTSTRAP)
  # DOVRA_CACHE as scripts/mingw-libs.sh reads it, kept for the build's later runs of CMake.
  if(DEFINED ENV{DOVRA_CACHE})
    set(DOVRA_CACHE "$ENV{DOVRA_CACHE}" CACHE PATH "Cache of the cross-built libraries" FORCE)
  elseif(NOT DOVRA_CACHE)
    set(DOVRA_CACHE /var/cache/dovra CACHE PATH "Cache of the cross-built libraries")
  endif()
  set(dovra_mingw_cache ${DOVRA_CACHE}/mingw)
  if(NOT EXISTS ${dovra_mingw_cache}/prefixes)
    message(FATAL_ERROR "The cross-built libraries are missing (${dovra_mingw_cache}/prefixes): run scripts/setup.sh")
  endif()
  file(STRINGS ${dovra_mingw_cache}/prefixes dovra_mingw_prefixes)
  list(APPEND CMAKE_FIND_ROOT_PATH ${dovra_mingw_prefixes})
  # pkg-config sees only the cross-built libraries' files.
  list(TRANSFORM dovra_mingw_prefixes APPEND /lib/pkgconfig OUTPUT_VARIABLE dovra_mingw_pc_dirs)
  string(REPLACE ";" ":" dovra_mingw_pc_dirs "${dovra_mingw_pc_dirs}")
  set(ENV{PKG_CONFIG_LIBDIR} "${dovra_mingw_pc_dirs}")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
