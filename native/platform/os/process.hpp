#pragma once
// Starting programs and looking at the ones that run.
//
//   ChildCommand cmd = process_command_new(exe);
//   process_command_arg(cmd, "-flag");
//   auto child = process_spawn(cmd);  // a ChildProcess, or the IoError of the failed start
//
// A child is started directly (no shell), with the caller's working directory, environment and
// standard streams unless the command says otherwise. Dropping its ChildProcess releases it: the
// program runs on, nobody waits for it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace dovra::platform::os {

namespace fs = std::filesystem;

struct ChildCommand {
    fs::path program;
    std::vector<std::string> args;  // after the program's own name
    fs::path working_dir;           // empty: the caller's
    bool detached = false;
};

ChildCommand process_command_new(fs::path program);
ChildCommand& process_command_arg(ChildCommand& command, std::string arg);
ChildCommand& process_command_current_dir(ChildCommand& command, fs::path dir);
// For a program that must outlive the caller and hold none of its resources: it starts in a session
// of its own (no controlling terminal, outside the caller's process group, so a hang-up of the
// caller's terminal does not reach it) and inherits no open files beyond the standard streams.
ChildCommand& process_command_detach(ChildCommand& command);

// A started program. It may be moved but not copied; dropping it closes whatever the system gave
// for it and leaves the program running.
class ChildProcess {
public:
    using NativeHandle = std::intptr_t;  // none (0) on Linux; the process HANDLE on Windows

    explicit ChildProcess(long id, NativeHandle handle = 0) : id_(id), handle_(handle) {}
    ChildProcess(ChildProcess&& o) noexcept : id_(o.id_), handle_(o.handle_) {
        o.id_ = -1;
        o.handle_ = 0;
    }
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        if (this != &o) {
            release();
            id_ = o.id_;
            handle_ = o.handle_;
            o.id_ = -1;
            o.handle_ = 0;
        }
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { release(); }

    long id() const { return id_; }
    NativeHandle native_handle() const { return handle_; }

private:
    void release();  // backend: closes the handle, if any
    long id_;
    NativeHandle handle_;
};

Result<ChildProcess, IoError> process_spawn(const ChildCommand& command);

// Waits for the child to end and gives its exit code (128 + the signal's number when a signal
// ended it). For tools and tests; the launcher itself never waits for what it starts.
Result<int, IoError> process_wait(ChildProcess& child);

// The executable file names of the running processes, as UTF-8 (ill-formed bytes as U+FFFD), in no
// particular order. Processes that cannot be inspected are left out; an error means that the
// process table itself could not be read.
Result<std::vector<std::string>, IoError> running_process_names();

// Linux backend: the same from the process table under `proc_root` ("/proc" in production). A
// process's name is the last piece of its argv[0], split at '/' and '\' (a program run under a
// Windows compatibility layer keeps its Windows path there).
Result<std::vector<std::string>, IoError> running_process_names_in(const fs::path& proc_root);

// Called once at the start of a program that streams large bodies: memory freed a megabyte at a
// time stays with the process for the next buffers instead of going back to the system and being
// faulted in again (with the C library's defaults that costs some 80,000 page faults per GiB
// installed). Where the system allocator does not give memory back that eagerly, it does nothing.
void keep_freed_memory_for_reuse();

// This process's own end: text to the standard error stream, written whole and unbuffered (stdio
// may be in any state), and an exit at once with the code, without running exit handlers.
void stderr_write(std::string_view text);
[[noreturn]] void process_exit(int code);

}  // namespace dovra::platform::os
