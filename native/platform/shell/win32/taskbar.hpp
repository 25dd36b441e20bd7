#pragma once
// The page's taskbar progress on the window's taskbar button, through ITaskbarList3.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "shell/engine.hpp"

namespace dovra::platform::shell::win32 {

// What one page state becomes: an optional SetProgressValue(completed, total), then
// SetProgressState(state). The value goes first because setting it also switches a button
// without progress to the normal state.
struct TaskbarProgressCalls {
    bool set_value = false;
    unsigned long long completed = 0;
    unsigned long long total = 100;
    int state = 0;  // a TBPFLAG
};

// none: no progress shown; normal and error: the percentage, clamped to 0 to 100, in that state.
TaskbarProgressCalls taskbar_progress_calls(ProgressState state, int percent);

// Main thread (COM is started for the calling thread when it has none yet). The button must
// exist: a hidden window has none.
ShellResult<void> taskbar_set_progress(HWND window, ProgressState state, int percent);

}  // namespace dovra::platform::shell::win32
