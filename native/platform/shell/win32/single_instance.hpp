#pragma once
// Single instance on Windows: the first start owns a named mutex and a hidden message-only
// window; a later start finds the mutex owned, hands its text to that window in WM_COPYDATA and
// ends. The text is UTF-8, exactly the bytes of instance_message (no terminator). A mutex whose
// owner died is abandoned, and the next start takes it over.
#include <functional>
#include <memory>
#include <string>

#include "shell/engine.hpp"

namespace dovra::platform::shell::win32 {

// The WM_COPYDATA dwData that marks a second start's text.
inline constexpr unsigned long INSTANCE_COPYDATA_ID = 1542;
// A longer text is refused: a working directory and a few arguments are far shorter.
inline constexpr unsigned long INSTANCE_MESSAGE_MAX = 65536;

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
};

using shell::InstanceOutcome;

// Names: the mutex is identifier + "-sim", the window's class identifier + "-sic" and its title
// identifier + "-siw". First: `guard` holds the mutex and the window, and `on_message` runs for
// each later start. Second: `message` was handed to the first (when its window answered within a
// few seconds); the caller ends the process with 0.
InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message,
                                 InstanceMessageHandler on_message, InstanceGuard& guard, std::string& error);

// This process's working directory and its arguments (without the program), as instance_message.
std::string own_instance_message();

}  // namespace dovra::platform::shell::win32
