#pragma once
// The launcher's start-up: the application builder with its plugins, state and handlers, the
// application context built on a thread of its own, the setup hook and the command dispatcher.

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace dovra::launcher {

// The process entry's only step; ends the process (does not return while the application runs).
// The arguments are only the self-update framework's: the launcher has no options of its own.
[[noreturn]] void run(int argc, char** argv);

// The one build-time configuration record of the window shell.
platform::shell::AppContext build_app_context(platform::shell::EmbeddedAssets assets);

// Brings the running launcher's window back when a second copy starts.
void focus_main_window(platform::shell::ApplicationHandle& app, std::vector<std::string> args, std::string cwd);

// Runs once when the shell is ready: error tracker, panic flush, install id as user, show, focus.
platform::shell::ShellResult<void> app_setup(platform::shell::ApplicationHandle& app);

// Picks the command by name; false for a name it does not know.
bool invoke_dispatcher(platform::shell::CommandCall call);

}  // namespace dovra::launcher
