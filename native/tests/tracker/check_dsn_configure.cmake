# Configures the project with one tracker DSN setting and checks that the build settings accept or
# refuse it, and that the key never shows in what configuring prints. Run with -P and SOURCE, BINARY,
# GENERATOR, CXX, NAME (the setting), VALUE, KEY (a text that only the value's key holds) and EXPECT
# (accept or refuse) set.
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

if(NOT KEY STREQUAL "")
  string(FIND "${out}${err}" "${KEY}" at_key)
  if(NOT at_key EQUAL -1)
    message(FATAL_ERROR "configuring printed the key of ${NAME}")
  endif()
endif()
if(EXPECT STREQUAL "refuse")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${NAME} '${VALUE}' was accepted")
  endif()
  if(NOT err MATCHES "${NAME} must be empty or a DSN of the form")
    message(FATAL_ERROR "configure failed for another reason:\n${err}")
  endif()
else()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NAME} '${VALUE}' was refused:\n${err}")
  endif()
  string(FIND "${header_text}" "${NAME}[] = \"${VALUE}\";" at_value)
  if(at_value EQUAL -1)
    message(FATAL_ERROR "generated header does not carry '${VALUE}':\n${header_text}")
  endif()
endif()
