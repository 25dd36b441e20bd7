# The Windows build (the windows preset): cross-compiled by cmake/mingw-w64.cmake against the
# libraries scripts/mingw-libs.sh builds, its tests run under Wine.

# Asio is header-only, but its folder is /usr/include, which also holds Linux's headers: the build
# gets a folder of its own that holds only Asio.
set(dovra_asio_dir ${CMAKE_BINARY_DIR}/asio-include)
file(MAKE_DIRECTORY ${dovra_asio_dir})
file(CREATE_LINK /usr/include/asio ${dovra_asio_dir}/asio SYMBOLIC)
file(CREATE_LINK /usr/include/asio.hpp ${dovra_asio_dir}/asio.hpp SYMBOLIC)
set(DOVRA_ASIO_INCLUDE_DIR ${dovra_asio_dir} CACHE PATH "Folder holding only standalone Asio" FORCE)

# The tests read JSON with the header-only nlohmann library: the same, a folder holding only it.
set(dovra_nlohmann_dir ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${dovra_nlohmann_dir})
file(CREATE_LINK /usr/include/nlohmann ${dovra_nlohmann_dir}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${dovra_nlohmann_dir})

# System DLLs from the system folder only, in every program.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsDllSearch.cmake)

# The parts built for Windows so far. The launcher executable is not built here yet. The HTTP
# client comes before the self-update, whose launcher side (feed requests, downloads, the start-up
# hook) is built only where the client is.
set(DOVRA_PLATFORM_PARTS json url runtime crypto os http tracker selfupdate shell)
set(DOVRA_SRC_PARTS manifest updater lib launcher_update)
set(DOVRA_TEST_PARTS error json manifest urls runtime crypto os_windows updater selfupdate_windows shell shell_win32
  icons support http tracker engine_net report tool_windows webview2_standin launcher_windows lib selfupdate engine_fs
  webdriver selfupdate_e2e)
set(DOVRA_BUILD_LAUNCHER ON)
set(DOVRA_BUILD_TOOL ON)

# Tests run under Wine in the build's own prefix; cmake/wine.sh keeps one server running for a
# test run. The build makes the prefix before it lists the tests of a test program through Wine.
set(DOVRA_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
# Windows need a display: every program of the session, its start included, runs on a private
# Xvfb (cmake/display.sh; none while the build lists the tests).
set(DOVRA_WINE_DISPLAY_FILE ${CMAKE_BINARY_DIR}/wine-display)
set(dovra_on_display bash ${PROJECT_SOURCE_DIR}/cmake/display.sh run ${DOVRA_WINE_DISPLAY_FILE})
set(CMAKE_CROSSCOMPILING_EMULATOR ${dovra_on_display} /usr/bin/env WINEPREFIX=${DOVRA_WINE_PREFIX} WINEDEBUG=-all
  /usr/lib/wine/wine64)
add_custom_command(OUTPUT ${DOVRA_WINE_PREFIX}/system.reg
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/wine.sh prepare ${DOVRA_WINE_PREFIX}
  COMMENT "Making the Wine prefix of the tests")
add_custom_target(dovra_wine_prefix DEPENDS ${DOVRA_WINE_PREFIX}/system.reg)
set(DOVRA_TEST_PROPERTIES LABELS windows FIXTURES_REQUIRED wine TIMEOUT 300)

if(DOVRA_TESTS)
  enable_testing()
  add_test(NAME wine_display_start COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/display.sh start ${DOVRA_WINE_DISPLAY_FILE})
  add_test(NAME wine_display_stop COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/display.sh stop ${DOVRA_WINE_DISPLAY_FILE})
  set_tests_properties(wine_display_start PROPERTIES FIXTURES_SETUP wine_display LABELS windows TIMEOUT 60)
  set_tests_properties(wine_display_stop PROPERTIES FIXTURES_CLEANUP wine_display LABELS windows TIMEOUT 60)
  # Holds the session's desktop from its start, so that no test starts it (cmake/wine_desktop.cpp).
  add_executable(dovra_wine_desktop ${PROJECT_SOURCE_DIR}/cmake/wine_desktop.cpp)
  target_link_libraries(dovra_wine_desktop PRIVATE dovra_options)
  set_target_properties(dovra_wine_desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME wine_start COMMAND ${dovra_on_display} bash ${PROJECT_SOURCE_DIR}/cmake/wine.sh start ${DOVRA_WINE_PREFIX}
    $<TARGET_FILE:dovra_wine_desktop>)
  add_test(NAME wine_stop COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/wine.sh stop ${DOVRA_WINE_PREFIX})
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine FIXTURES_REQUIRED wine_display LABELS windows
    TIMEOUT 120)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine FIXTURES_REQUIRED wine_display LABELS windows
    TIMEOUT 60)
endif()
