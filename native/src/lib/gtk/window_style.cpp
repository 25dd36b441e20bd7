/*
 * Both window-style entry points are empty here, so calls change nothing.
 */
#include "lib/window_style.hpp"

namespace dovra::lib {

void style_main_window(const platform::shell::ShellWindow&) {}

void set_style_trace(StyleTrace) {}

}  // namespace dovra::lib
