#pragma once
// The native styling that the setup hook gives the frameless window "main" before it shows it:
// nothing on Linux (an undecorated GTK window needs none); on Windows no border line, rounded
// corners and no native frame. Failures only affect looks and are dropped.
#include <functional>
#include <string_view>

#include "shell/shell.hpp"

namespace dovra::lib {

void style_main_window(const platform::shell::ShellWindow& window);

// Test builds: each styling call, its arguments and its result as one line, in call order.
using StyleTrace = std::function<void(std::string_view line)>;
void set_style_trace(StyleTrace trace);

}  // namespace dovra::lib
