#pragma once
// A named OS thread with a stack size of the caller's choice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "error/error.hpp"

namespace dovra::platform::os {

class NamedThread;

// Starts `body` on a new thread named `name` with a stack of `stack_bytes`.
Result<NamedThread, IoError> thread_spawn_named(std::string name, std::size_t stack_bytes, std::function<void()> body);

class NamedThread {
public:
    NamedThread(NamedThread&& o) noexcept : handle_(o.handle_), joinable_(o.joinable_) { o.joinable_ = false; }
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    NamedThread& operator=(NamedThread&&) = delete;
    ~NamedThread();  // joins a thread that was not joined

    // Waits for the thread to end.
    void join();

private:
    friend Result<NamedThread, IoError> thread_spawn_named(std::string, std::size_t, std::function<void()>);
    // A pthread_t on Linux, the thread HANDLE on Windows.
    explicit NamedThread(std::uintptr_t handle) : handle_(handle), joinable_(true) {}
    std::uintptr_t handle_;
    bool joinable_;
};

}  // namespace dovra::platform::os
