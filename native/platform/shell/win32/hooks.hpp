#pragma once
// The Windows pieces the Win32 engine calls but does not own: the single-instance guard
// (single_instance.cpp), taskbar progress (taskbar.cpp) and the URL opener (opener.cpp). All run on
// the main thread.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "shell/engine.hpp"

namespace dovra::platform::shell::win32 {

// The guard of `identifier` (named mutex identifier + "-sim", hidden message window of class
// identifier + "-sic" titled identifier + "-siw"). First: the guard is held for the rest of the
// process and every later start's text (WM_COPYDATA, dwData 1542) reaches `on_message` on the main
// thread. Second: `message` ("cwd|arg|arg", UTF-8) was sent to the first copy. Failed: `error` says
// why.
InstanceOutcome acquire_single_instance(const std::string& identifier, const std::string& message,
                                        std::function<void(std::string)> on_message, std::string& error);

// The taskbar button of `window`: ITaskbarList3 progress state (none, normal, error) and value
// (`percent` of 100). Failures are dropped: the mirror is cosmetic.
void set_taskbar_progress(HWND window, ProgressState state, std::uint64_t percent);

// Opens `url` (UTF-8, already checked against the page's list) with the system's handler
// (ShellExecuteW "open").
ShellResult<void> open_with_system(const std::string& url);

}  // namespace dovra::platform::shell::win32
