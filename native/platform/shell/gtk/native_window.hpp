#pragma once
// The GTK engine's native window, for Linux-only code (styling, tests). Main thread only.
#include <cstdint>

#include "shell/shell.hpp"

typedef struct _GtkWindow GtkWindow;

namespace dovra::platform::shell {

// The window's GtkWindow, or an error when it does not exist.
ShellResult<GtkWindow*> window_gtk(const ShellWindow& w);
// The X11 window id of a realised window; 0 on other displays.
ShellResult<std::uint64_t> window_x11_id(const ShellWindow& w);

}  // namespace dovra::platform::shell
