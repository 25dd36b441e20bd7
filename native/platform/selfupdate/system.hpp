#pragma once
// What the framework needs of the system beyond the os layer: detached processes, the atomic
// exchange of two folders, folder renames, syncing a folder, a lock file, SHA-1, and ending the
// process at once. One backend file per system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace dovra::platform::selfupdate {
struct AppManifest;
}

namespace dovra::platform::selfupdate::sys {

namespace fs = std::filesystem;

// Starts the program in its own session (no controlling terminal, not in the caller's process
// group), so it outlives the caller. Returns its process id.
Result<long, IoError> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                     const fs::path& working_dir);

// Swaps the two entries in one step: at every moment each name holds one of the two folders. Kind
// unsupported where the system (or the file system) has no such step: Windows has none.
Result<void, IoError> exchange_paths(const fs::path& a, const fs::path& b);

// Renames a folder; `to` must not exist. Retried for a while when another program holds a file
// in it for a moment (a virus scanner, an indexer).
Result<void, IoError> rename_dir(const fs::path& from, const fs::path& to);

// A rename that the system refused because another program holds the folder or a file in it
// (Windows 5 and 32, Linux EBUSY), still so after rename_dir's retries: a process whose working
// directory it is, a running program in it. Not a fault of what is being renamed.
bool is_in_use(const IoError& e);

// Why this system cannot start `exe` as the launcher (Windows: it is no ".exe"; Linux: it is a
// Windows program or not executable); none when it can.
std::optional<std::string> launcher_not_runnable(const fs::path& exe);

// Whether a launcher with this application identifier runs, asked as its single-instance guard
// asks (Windows: the named mutex identifier + "-sim" exists; Linux: identifier + ".lock" in one of
// the guard's folders is locked). Creates nothing.
bool launcher_instance_running(std::string_view identifier);

// Data and metadata of the file or folder to the disk.
Result<void, IoError> sync_path(const fs::path& path);

long current_pid();
// False once the process has ended (a process that has ended but was not reaped counts as ended).
bool process_alive(long pid);

// Ends the process now with the code, without running exit handlers (other threads may be busy
// with the window shell).
[[noreturn]] void exit_now(int code);

// Ends the process at once as a kill from outside would (SIGKILL; on Windows TerminateProcess with
// 137, the code a shell gives a SIGKILLed child). For the updater's test seam.
[[noreturn]] void kill_self();

// An exclusive advisory lock on a file, held while the object lives.
class FileLock {
public:
    using NativeHandle = std::intptr_t;  // a descriptor, or a HANDLE on Windows
    static constexpr NativeHandle kNone = -1;

    FileLock() = default;
    explicit FileLock(NativeHandle h) : handle_(h) {}
    FileLock(FileLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
    FileLock& operator=(FileLock&& o) noexcept {
        if (this != &o) {
            release();
            handle_ = o.handle_;
            o.handle_ = kNone;
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }
    bool held() const { return handle_ != kNone; }

private:
    void release();  // backend: closes the file, which drops the lock
    NativeHandle handle_ = kNone;
};

// Creates the file when missing; kind would_block when another holder has the lock. A lock is
// held per open of the file, so two threads of one process exclude each other as two processes do.
Result<FileLock, IoError> try_lock_file(const fs::path& path);
// The same, waiting for as long as another holder keeps the lock.
Result<FileLock, IoError> lock_file(const fs::path& path);

// Creates an empty file; false when one exists already (or it cannot be made). Exactly one of
// several callers racing for the same name gets true.
bool create_new_file(const fs::path& path);

// Gives the process the installation's identity where the system has one (on Windows, the
// explicit application user model id that groups its taskbar buttons); failures are dropped.
void set_app_identity(const AppManifest& app);

// SHA-1, only for the feed's "SHA1" key (libcrypto on Linux, BCrypt on Windows).
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    bool ok() const { return state_ != nullptr; }
    void update(std::span<const std::byte> bytes);
    // Lower-case hexadecimal; the state is spent.
    std::string finish_hex();

private:
    struct State;
    State* state_ = nullptr;
};

}  // namespace dovra::platform::selfupdate::sys
