# Build-time settings of the launcher. There is no settings file and no command-line option at run
# time: everything the launcher needs to find its update server is fixed here.

set(CDN_BASE "http://127.0.0.1:8787" CACHE STRING
  "Origin of the update server: https://host[:port] (http is accepted only for 127.0.0.1 and localhost)")

function(dovra_check_origin name value)
  if(value MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    return()
  endif()
  if(value MATCHES "^http://(127\\.0\\.0\\.1|localhost)(:[0-9]+)?$")
    return()
  endif()
  message(FATAL_ERROR "${name} must be an absolute https origin with no path, query or fragment "
    "(for example https://updates.example.com); http is accepted only for 127.0.0.1 or localhost. "
    "Got: '${value}'")
endfunction()

dovra_check_origin(CDN_BASE "${CDN_BASE}")
set(MANIFEST_URL "${CDN_BASE}/client/windows/manifest.json")
message(STATUS "Update server: ${CDN_BASE}")
