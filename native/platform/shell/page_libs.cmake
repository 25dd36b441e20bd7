# Build step (cmake -P) that makes the page's third-party files from node_modules:
#   reactive-ui.min.js     the reactive library's ready browser build
#   error-tracker.min.js   the error tracker's browser library bundled into one script that sets
#                          window.Sentry (its npm package ships no ready bundle)
#   fonts/Outfit-VariableFont_wght.ttf   the variable font, woff2 turned into TrueType
# Arguments: SOURCE_DIR (the repository), OUT_DIR (the staged page), WORK_DIR, NODE, WOFF2_DECOMPRESS.
set(modules ${SOURCE_DIR}/node_modules)
set(reactive ${modules}/alpinejs/dist/cdn.min.js)
set(tracker ${modules}/@sentry/browser)
# A native program once its install step has run, else a Node.js script that finds it.
set(esbuild ${modules}/esbuild/bin/esbuild)
set(font ${modules}/@fontsource-variable/outfit/files/outfit-latin-wght-normal.woff2)

if(NOT EXISTS ${modules}/.package-lock.json OR NOT EXISTS ${reactive} OR NOT EXISTS ${tracker}/package.json
   OR NOT EXISTS ${esbuild} OR NOT EXISTS ${font})
  message(FATAL_ERROR "The page's npm packages are missing (${modules}): run scripts/setup.sh")
endif()
# IS_NEWER_THAN also holds for equal times: stale only when the lock file alone is newer.
if(${SOURCE_DIR}/package-lock.json IS_NEWER_THAN ${modules}/.package-lock.json
   AND NOT ${modules}/.package-lock.json IS_NEWER_THAN ${SOURCE_DIR}/package-lock.json)
  message(FATAL_ERROR "node_modules is older than package-lock.json: run scripts/setup.sh")
endif()
if(NOT NODE)
  message(FATAL_ERROR "Node.js (node) was not found: run scripts/setup.sh")
endif()
if(NOT WOFF2_DECOMPRESS)
  message(FATAL_ERROR "woff2_decompress (Debian package woff2) was not found: run scripts/setup.sh")
endif()

file(MAKE_DIRECTORY ${WORK_DIR} ${OUT_DIR}/fonts)
file(COPY_FILE ${reactive} ${OUT_DIR}/reactive-ui.min.js)

# Only what the page calls is exported, so the bundle carries no more of the library than that needs.
file(WRITE ${WORK_DIR}/error-tracker-entry.js
  "export { init, setTag, setUser, withScope, captureMessage } from '${tracker}';\n")
execute_process(
  COMMAND ${esbuild} ${WORK_DIR}/error-tracker-entry.js --bundle --minify --format=iife
    --global-name=Sentry --platform=browser --target=es2020 --legal-comments=none --log-level=warning
    --outfile=${WORK_DIR}/error-tracker.min.js
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "esbuild could not bundle the error tracker's library (${rc})")
endif()
file(COPY_FILE ${WORK_DIR}/error-tracker.min.js ${OUT_DIR}/error-tracker.min.js)

# woff2_decompress writes NAME.ttf beside NAME.woff2.
file(COPY_FILE ${font} ${WORK_DIR}/Outfit-VariableFont_wght.woff2)
file(REMOVE ${WORK_DIR}/Outfit-VariableFont_wght.ttf)
execute_process(COMMAND ${WOFF2_DECOMPRESS} ${WORK_DIR}/Outfit-VariableFont_wght.woff2
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/Outfit-VariableFont_wght.ttf)
  message(FATAL_ERROR "woff2_decompress could not convert ${font} (${rc})")
endif()
file(COPY_FILE ${WORK_DIR}/Outfit-VariableFont_wght.ttf ${OUT_DIR}/fonts/Outfit-VariableFont_wght.ttf)
