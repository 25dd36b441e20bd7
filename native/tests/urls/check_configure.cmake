# Configures the project with one CDN_BASE value and checks that the build settings accept or refuse
# it. Run with -P and SOURCE, BINARY, GENERATOR, CXX, VALUE and EXPECT (accept or refuse) set.
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
          -DDOVRA_TESTS=OFF -DDOVRA_BENCH=OFF "-DCDN_BASE=${VALUE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(header "${BINARY}/generated/config/build_config.hpp")
set(header_text "")
if(EXISTS "${header}")
  file(READ "${header}" header_text)
endif()
file(REMOVE_RECURSE "${BINARY}")

if(EXPECT STREQUAL "refuse")
  if(rc EQUAL 0)
    message(FATAL_ERROR "CDN_BASE '${VALUE}' was accepted")
  endif()
  if(NOT err MATCHES "CDN_BASE must be an absolute https origin")
    message(FATAL_ERROR "configure failed for another reason:\n${err}")
  endif()
else()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "CDN_BASE '${VALUE}' was refused:\n${err}")
  endif()
  string(FIND "${header_text}" "CDN_BASE[] = \"${VALUE}\";" at_base)
  string(FIND "${header_text}" "MANIFEST_URL[] = \"${VALUE}/client/windows/manifest.json\";" at_manifest)
  if(at_base EQUAL -1 OR at_manifest EQUAL -1)
    message(FATAL_ERROR "generated header does not carry '${VALUE}':\n${header_text}")
  endif()
endif()
