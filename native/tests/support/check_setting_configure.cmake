# Configures the project with one build setting and checks that the build settings accept or refuse
# it. Run with -P and SOURCE, BINARY, GENERATOR, CXX, NAME (the setting), VALUE, EXPECT (accept or
# refuse), REFUSAL (a regular expression the refusal message matches) and optionally KEY (a text
# that only a secret part of the value holds: configuring must never print it).
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
          -DDOVRA_TESTS=OFF -DDOVRA_BENCH=OFF "-D${NAME}=${VALUE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(header "${BINARY}/generated/config/build_config.hpp")
set(header_text "")
if(EXISTS "${header}")
  file(READ "${header}" header_text)
endif()
file(REMOVE_RECURSE "${BINARY}")

if(DEFINED KEY AND NOT KEY STREQUAL "")
  string(FIND "${out}${err}" "${KEY}" at_key)
  if(NOT at_key EQUAL -1)
    message(FATAL_ERROR "configuring printed the secret part of ${NAME}")
  endif()
endif()
if(EXPECT STREQUAL "refuse")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${NAME} '${VALUE}' was accepted")
  endif()
  if(NOT err MATCHES "${REFUSAL}")
    message(FATAL_ERROR "configure failed for another reason:\n${err}")
  endif()
  return()
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NAME} '${VALUE}' was refused:\n${err}")
endif()
set(expected "${NAME}[] = \"${VALUE}\";")
if(NAME STREQUAL "CDN_BASE")
  list(APPEND expected "MANIFEST_URL[] = \"${VALUE}/client/windows/manifest.json\";")
endif()
foreach(text ${expected})
  string(FIND "${header_text}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "generated header does not carry '${text}':\n${header_text}")
  endif()
endforeach()
