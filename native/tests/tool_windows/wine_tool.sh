#!/bin/sh
# dovra-tool.exe under Wine, called as the end-to-end scripts call the Linux tool: DOVRA_TOOL_EXE
# names the program, WINEPREFIX the tests' prefix, DOVRA_WINE_DISPLAY_FILE their display. Each step
# is an exec, so this process becomes the program and a kill of its id reaches the program itself.
exec bash "$DOVRA_WINE_DISPLAY_SCRIPT" run "$DOVRA_WINE_DISPLAY_FILE" env WINEDEBUG=-all /usr/lib/wine/wine64 \
  "$DOVRA_TOOL_EXE" "$@"
