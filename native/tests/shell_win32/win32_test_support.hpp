#pragma once
// Small helpers of the Windows shell tests: a child process started from this test's folder, a
// message loop run until a condition holds, and a plain visible top-level window.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "os/windows/command_line.hpp"

namespace dovra::tests::win32 {

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
inline std::wstring quote_argument(const std::wstring& arg) {
    std::wstring out;
    platform::os::win::append_argument(out, arg);
    return out;
}

inline std::wstring beside_this_program(const wchar_t* name) {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

struct Child {
    HANDLE process = nullptr;
    ~Child() {
        if (process) {
            TerminateProcess(process, 99);
            CloseHandle(process);
        }
    }
    // The exit code once it ended within `timeout_ms`, else STILL_ACTIVE.
    DWORD wait(DWORD timeout_ms) const {
        DWORD code = STILL_ACTIVE;
        if (WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0) GetExitCodeProcess(process, &code);
        return code;
    }
};

// Starts `program` (a file beside this test program) with `args`, in `cwd` when given.
inline bool start_child(Child& child, const wchar_t* program, const std::vector<std::wstring>& args,
                        const std::wstring& cwd = {}) {
    const std::wstring exe = beside_this_program(program);
    std::wstring line = quote_argument(exe);
    for (const auto& a : args) line += L" " + quote_argument(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    child.process = pi.hProcess;
    return true;
}

// Dispatches this thread's messages until `done` holds or `timeout_ms` passed; true when it held.
inline bool pump_until(const std::function<bool()>& done, DWORD timeout_ms) {
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    while (!done()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 20)), QS_ALLINPUT);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    return true;
}

// A visible top-level window of a class of its own; destroyed with the object.
struct TestWindow {
    HWND hwnd = nullptr;
    DWORD error = 0;  // of the last refused attempt
    TestWindow() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"dovra-test-window";
        RegisterClassExW(&wc);
        // Under Wine the first top-level window of a fresh session can be refused while the
        // desktop process starts: try again for a while.
        for (int attempt = 0; attempt < 100 && !hwnd; ++attempt) {
            hwnd = CreateWindowExW(0, wc.lpszClassName, L"Dovra test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320,
                                   200, nullptr, nullptr, wc.hInstance, nullptr);
            if (!hwnd) {
                error = GetLastError();
                Sleep(100);
            }
        }
        pump_until([] { return false; }, 100);
    }
    ~TestWindow() {
        if (hwnd) DestroyWindow(hwnd);
    }
};

}  // namespace dovra::tests::win32
