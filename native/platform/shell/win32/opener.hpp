#pragma once
// Opens a URL with the user's default handler through ShellExecuteW: the URL is handed over whole
// as the file to open, never inside a command line. Which URLs may be opened is checked before.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string_view>

#include "shell/shell.hpp"

namespace dovra::platform::shell::win32 {

using ShellExecuteFunction = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

// Refuses, without calling anything, a URL that is empty, holds a NUL or is not valid UTF-8: each
// would reach the handler as some other text.
ShellResult<void> open_url_with_system_handler(std::string_view url);
// The same through `shell_execute` (tests give their own).
ShellResult<void> open_url_with_system_handler(std::string_view url, ShellExecuteFunction shell_execute);

}  // namespace dovra::platform::shell::win32
