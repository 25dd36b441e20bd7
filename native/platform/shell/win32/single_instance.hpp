#pragma once
// Single instance on Windows: the first start owns a named mutex and a hidden message-only
// window; a later start finds the mutex owned, hands its text to that window in WM_COPYDATA and
// ends. The text is UTF-8, exactly the bytes of instance_message (no terminator). A mutex whose
// owner died is abandoned, and the next start takes it over.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/engine.hpp"

namespace dovra::platform::shell::win32 {

// The WM_COPYDATA dwData that marks a second start's text.
inline constexpr unsigned long INSTANCE_COPYDATA_ID = 1542;
// A longer text is cut to this: a working directory and a few arguments are far shorter.
inline constexpr unsigned long INSTANCE_MESSAGE_MAX = 65536;
// How long a later start looks for a window that takes its text.
inline constexpr unsigned INSTANCE_FIND_FOR_MS = 5000;

// Gets each second start's text, on the thread that acquired the guard, from its message loop.
using InstanceMessageHandler = std::function<void(std::string text)>;

struct InstanceReceiver;

struct InstanceGuard {
    void* mutex = nullptr;   // HANDLE, owned by the acquiring thread
    void* window = nullptr;  // HWND of the message window
    std::wstring window_class;
    std::unique_ptr<InstanceReceiver> receiver;
    InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    // On the acquiring thread: the window and its class go, then the mutex is released.
    ~InstanceGuard();
    void release();
};

// The system calls that set the guard up, apart so that a test can make each one fail.
struct InstanceCalls {
    HANDLE(WINAPI* create_mutex)(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR) = CreateMutexW;
    DWORD(WINAPI* wait)(HANDLE, DWORD) = WaitForSingleObject;
    ATOM(WINAPI* register_class)(const WNDCLASSEXW*) = RegisterClassExW;
    HWND(WINAPI* create_window)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                                LPVOID) = CreateWindowExW;
    unsigned find_for_ms = INSTANCE_FIND_FOR_MS;
};

using shell::InstanceOutcome;

// Names: the mutex is identifier + "-sim", the window's class identifier + "-sic" and its title
// identifier + "-siw". First: `guard` holds the mutex and the window, and `on_message` runs for
// each later start. Second: the mutex is owned by another start, or exists and this user may not
// open it (a first start running as administrator); `message` (cut to INSTANCE_MESSAGE_MAX) was
// offered to the first for a few seconds, and the caller ends the process with 0. Failed: the
// guard could not be set up (`error` says why) and holds nothing; the caller starts without it.
InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message,
                                 InstanceMessageHandler on_message, InstanceGuard& guard, std::string& error,
                                 const InstanceCalls& calls = {});

// The text as it is handed over: at most INSTANCE_MESSAGE_MAX bytes, never ending inside a UTF-8
// sequence.
std::string instance_text_within_limit(std::string text);

// This process's working directory and its arguments (without the program), as instance_message.
std::string own_instance_message();

}  // namespace dovra::platform::shell::win32
