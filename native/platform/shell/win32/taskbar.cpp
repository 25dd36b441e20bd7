/*
 * Sets a window's taskbar button progress: taskbar_progress_calls turns a page state and
 * percentage into at most one value call and one state call, and taskbar_set_progress makes them
 * on an ITaskbarList3 created for this one update and released at its end.
 */
#include "shell/win32/taskbar.hpp"

#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>
#include <string>

#include "error/error.hpp"

namespace dovra::platform::shell::win32 {

TaskbarProgressCalls taskbar_progress_calls(ProgressState state, int percent) {
    TaskbarProgressCalls c;
    switch (state) {
        // No value call: the button only loses its progress.
        case ProgressState::none: c.state = TBPF_NOPROGRESS; return c;
        case ProgressState::normal: c.state = TBPF_NORMAL; break;
        case ProgressState::error: c.state = TBPF_ERROR; break;
    }
    c.set_value = true;
    // Out-of-range percentages are clamped, so 150 shows as 100 of 100 and -5 as 0.
    c.completed = static_cast<unsigned long long>(std::clamp(percent, 0, 100));
    return c;
}

ShellResult<void> taskbar_set_progress(HWND window, ProgressState state, int percent) {
    const TaskbarProgressCalls calls = taskbar_progress_calls(state, percent);
    // The matching CoUninitialize below runs only when this call succeeded, so a failing call here
    // leaves the thread's COM state as it found it.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ITaskbarList3* list = nullptr;
    // Holds the last step tried, so a failure names the step that returned it; each later step
    // runs only when all before it succeeded.
    const char* step = "create ITaskbarList3";
    HRESULT hr = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                  reinterpret_cast<void**>(&list));
    if (SUCCEEDED(hr)) {
        step = "ITaskbarList3::HrInit";
        hr = list->HrInit();
    }
    if (SUCCEEDED(hr) && calls.set_value) {
        step = "ITaskbarList3::SetProgressValue";
        hr = list->SetProgressValue(window, calls.completed, calls.total);
    }
    if (SUCCEEDED(hr)) {
        step = "ITaskbarList3::SetProgressState";
        hr = list->SetProgressState(window, static_cast<TBPFLAG>(calls.state));
    }
    if (list) list->Release();
    if (SUCCEEDED(init)) CoUninitialize();
    if (FAILED(hr)) return fail(ShellError{std::string("taskbar progress: ") + step + ": " + IoError::from_os(static_cast<int>(hr)).to_string()});
    return {};
}

}  // namespace dovra::platform::shell::win32
