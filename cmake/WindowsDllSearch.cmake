# System DLLs from the system folder only, for every program of the Windows build.
#
# A program that imports a DLL by name gets it from its own folder first when one of that name
# lies there. Two parts close that: every executable is linked with
# native/platform/os/windows/dll_search.cpp, whose first constructor restricts the search to the
# system folder (SetDefaultDllDirectories), and the system DLLs that are not among Windows' known
# DLLs (which always come from the system folder) are delay-loaded, so that they are loaded
# through that search at their first call rather than by the loader before any code runs. The
# toolchain's ld (binutils 2.40) has no --dependent-load-flag and MinGW's runtime no load
# configuration, so delay loading is the way here.
#
# The delay-import libraries are made from MinGW's import libraries at configure time, under the
# same names in a folder that comes first in the link path and in the libraries' search:
# "-ldwmapi" and find_library (pkg-config's "-lbcrypt") find the delay-loaded one.

set(DOVRA_DELAY_LOADED_DLLS bcrypt comctl32 crypt32 dwmapi dxgi mswsock version winhttp winmm
  CACHE STRING "System DLLs the Windows programs load at their first call")
set(dovra_delay_root ${CMAKE_BINARY_DIR}/delay-import)
set(dovra_delay_dir ${dovra_delay_root}/lib)
file(MAKE_DIRECTORY ${dovra_delay_dir})
find_program(DOVRA_MINGW_NM x86_64-w64-mingw32-nm REQUIRED)
find_program(DOVRA_MINGW_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)
foreach(dll ${DOVRA_DELAY_LOADED_DLLS})
  set(import_lib /usr/x86_64-w64-mingw32/lib/lib${dll}.a)
  set(delay_lib ${dovra_delay_dir}/lib${dll}.a)
  if(NOT EXISTS ${import_lib})
    message(FATAL_ERROR "No import library ${import_lib} to delay-load ${dll}.dll from")
  endif()
  if(EXISTS ${delay_lib} AND NOT ${import_lib} IS_NEWER_THAN ${delay_lib})
    continue()
  endif()
  # The functions of the import library (a defined code symbol beside its __imp_ pointer); data
  # cannot be delay-loaded.
  execute_process(COMMAND ${DOVRA_MINGW_NM} -g --defined-only ${import_lib}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${DOVRA_MINGW_NM} ${import_lib} failed")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@?$]*" functions "${symbols}")
  list(TRANSFORM functions REPLACE "^[0-9a-f]+ T " "")
  list(REMOVE_DUPLICATES functions)
  list(JOIN functions "\n  " exports)
  file(WRITE ${dovra_delay_dir}/${dll}.def "LIBRARY ${dll}.dll\nEXPORTS\n  ${exports}\n")
  execute_process(COMMAND ${DOVRA_MINGW_DLLTOOL} --input-def ${dovra_delay_dir}/${dll}.def --dllname ${dll}.dll
      --output-delaylib ${delay_lib}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dlltool could not make the delay-import library of ${dll}.dll: ${err}")
  endif()
endforeach()
link_directories(BEFORE ${dovra_delay_dir})
list(PREPEND CMAKE_FIND_ROOT_PATH ${dovra_delay_root})

# Every executable, once all are defined. A program that must keep the system's search (the tests'
# own planted-DLL fixture) sets DOVRA_SYSTEM_DLL_SEARCH to OFF.
function(dovra_collect_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(found)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  foreach(d ${subdirs})
    dovra_collect_executables(${d} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(dovra_restrict_dll_search)
  dovra_collect_executables(${CMAKE_SOURCE_DIR} executables)
  foreach(t ${executables})
    get_target_property(keep ${t} DOVRA_SYSTEM_DLL_SEARCH)
    if(keep STREQUAL "OFF")
      continue()
    endif()
    target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/native/platform/os/windows/dll_search.cpp)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL dovra_restrict_dll_search)
