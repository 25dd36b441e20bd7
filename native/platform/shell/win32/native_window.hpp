#pragma once
// The Win32 engine's native window, for Windows-only code (the setup hook's styling, tests). Main
// thread only.
#include <windows.h>

#include "shell/shell.hpp"

namespace dovra::platform::shell {

// The window's HWND, or an error when it does not exist.
ShellResult<HWND> window_hwnd(const ShellWindow& w);

}  // namespace dovra::platform::shell
