# Build-time settings of the launcher. There is no settings file and no command-line option at run
# time: everything the launcher needs to find its update server is fixed here.

# The loopback default serves the test and demo builds; the release preset clears it on every
# configure, so a release build names its update server or stops here.
set(CDN_BASE "http://127.0.0.1:8787" CACHE STRING
  "Origin of the update server: https://host[:port] (http is accepted only for 127.0.0.1 and localhost)")
if(CDN_BASE STREQUAL "")
  message(FATAL_ERROR "CDN_BASE is not set: a release build must name its update server, for example "
    "cmake --preset release -DCDN_BASE=https://updates.example.com "
    "(for a release build against the local test server, pass -DCDN_BASE=http://127.0.0.1:8787)")
endif()

# The URL parser refuses a port above 65535, and every URL on it would then stop the launcher.
# `port` is the text after the host (":NNN" or empty); sets ${out} to FALSE when it is refused.
function(dovra_check_port port out)
  if(port MATCHES ":0*([0-9]+)$")
    string(LENGTH "${CMAKE_MATCH_1}" port_digits)
    if(port_digits GREATER 5 OR CMAKE_MATCH_1 GREATER 65535)
      set(${out} FALSE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# A host whose last label is a number is read as an IPv4 address; only the plain dotted form with
# parts of 0 to 255 is accepted, since anything else stops the launcher or names another host.
# Sets ${out} to FALSE when the host is refused.
function(dovra_check_numeric_host host out)
  if(host MATCHES "(^|\\.)(0[xX][0-9A-Fa-f]*|[0-9]+)$")
    if(NOT host MATCHES "^(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)$")
      set(${out} FALSE PARENT_SCOPE)
    else()
      foreach(i 1 2 3 4)
        if(CMAKE_MATCH_${i} GREATER 255)
          set(${out} FALSE PARENT_SCOPE)
        endif()
      endforeach()
    endif()
  endif()
endfunction()

function(dovra_check_origin name value)
  set(origin_ok TRUE)
  set(host "")
  set(port "")
  if(value MATCHES "^[a-z]+://([^:/]*)(:[0-9]*)?")
    set(host "${CMAKE_MATCH_1}")
    set(port "${CMAKE_MATCH_2}")
  endif()
  dovra_check_port("${port}" origin_ok)
  dovra_check_numeric_host("${host}" origin_ok)
  if(origin_ok AND value MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    return()
  endif()
  if(origin_ok AND value MATCHES "^http://(127\\.0\\.0\\.1|localhost)(:[0-9]+)?$")
    return()
  endif()
  message(FATAL_ERROR "${name} must be an absolute https origin with no path, query or fragment "
    "(for example https://updates.example.com); http is accepted only for 127.0.0.1 or localhost. "
    "Got: '${value}'")
endfunction()

dovra_check_origin(CDN_BASE "${CDN_BASE}")
set(MANIFEST_URL "${CDN_BASE}/client/windows/manifest.json")
message(STATUS "Update server: ${CDN_BASE}")
# The launcher's release feed and installers lie below /launcher on the update server.
set(LAUNCHER_FEED_URL "${CDN_BASE}/launcher")

# The launcher's own version: what the page shows and what its packages are published as.
set(DOVRA_LAUNCHER_VERSION "1.0.1" CACHE STRING "Version of the launcher (major.minor.patch)")
if(NOT DOVRA_LAUNCHER_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "DOVRA_LAUNCHER_VERSION must be a version such as 1.0.1. Got: '${DOVRA_LAUNCHER_VERSION}'")
endif()

# Host of the product's web site; the page's community link points there.
set(PRODUCT_SITE_HOST "dovra.example" CACHE STRING "Host name of the product site (no scheme, port or path)")
# Labels of letters, digits and inner hyphens, the last one not all digits, at most 253 characters.
string(LENGTH "${PRODUCT_SITE_HOST}" product_site_host_length)
if(product_site_host_length GREATER 253 OR PRODUCT_SITE_HOST MATCHES "(^|\\.)[0-9]+$" OR NOT PRODUCT_SITE_HOST MATCHES
   "^([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?\\.)*[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "PRODUCT_SITE_HOST must be a host name such as dovra.example. Got: '${PRODUCT_SITE_HOST}'")
endif()

# DSNs of the error-tracking service for the native side and for the page; empty turns reporting
# off. A DSN holds the project's key, so no message here ever shows its value.
set(NATIVE_TRACKER_DSN "" CACHE STRING "DSN of the native side's error tracking: https://public_key@host[:port]/[path/]project_id, or empty")
set(PAGE_TRACKER_DSN "" CACHE STRING "DSN of the page's error tracking: https://public_key@host[:port]/[path/]project_id, or empty")

# The launcher panics at start on a DSN its client refuses, so the same form is refused here: a key
# of letters and digits, a host as for CDN_BASE (http only for 127.0.0.1 and localhost), path
# segments of URL-safe characters, a numeric project id, no query or fragment.
function(dovra_check_tracker_dsn name value)
  if(value STREQUAL "")
    return()
  endif()
  set(dsn_ok FALSE)
  if(value MATCHES "^(https?)://[A-Za-z0-9]+@([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)(:[0-9]+)?/([A-Za-z0-9._~-]+/)*[0-9]+$")
    set(dsn_scheme "${CMAKE_MATCH_1}")
    set(dsn_host "${CMAKE_MATCH_2}")
    set(dsn_port "${CMAKE_MATCH_4}")
    set(dsn_ok TRUE)
    if(dsn_scheme STREQUAL "http" AND NOT dsn_host MATCHES "^(127\\.0\\.0\\.1|localhost)$")
      set(dsn_ok FALSE)
    endif()
    dovra_check_port("${dsn_port}" dsn_ok)
    dovra_check_numeric_host("${dsn_host}" dsn_ok)
  endif()
  if(NOT dsn_ok)
    message(FATAL_ERROR "${name} must be empty or a DSN of the form https://public_key@host[:port]/[path/]project_id "
      "(public key of letters and digits, numeric project id; http only for 127.0.0.1 or localhost). "
      "Its value is not shown, since it holds the project's key.")
  endif()
endfunction()

dovra_check_tracker_dsn(NATIVE_TRACKER_DSN "${NATIVE_TRACKER_DSN}")
dovra_check_tracker_dsn(PAGE_TRACKER_DSN "${PAGE_TRACKER_DSN}")
