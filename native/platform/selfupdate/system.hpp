#pragma once
// What the framework needs of the system beyond the os layer: detached processes, the atomic
// exchange of two folders, syncing a folder, a lock file, and ending the process at once. One
// backend file per system.

#include <filesystem>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace dovra::platform::selfupdate::sys {

namespace fs = std::filesystem;

// Starts the program in its own session (no controlling terminal, not in the caller's process
// group), so it outlives the caller. Returns its process id.
Result<long, IoError> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                     const fs::path& working_dir);

// Swaps the two entries in one step: at every moment each name holds one of the two folders.
Result<void, IoError> exchange_paths(const fs::path& a, const fs::path& b);

// Data and metadata of the file or folder to the disk.
Result<void, IoError> sync_path(const fs::path& path);

long current_pid();
// False once the process has ended (a process that has ended but was not reaped counts as ended).
bool process_alive(long pid);

// Ends the process now with the code, without running exit handlers (other threads may be busy
// with the window shell).
[[noreturn]] void exit_now(int code);

// An exclusive advisory lock on a file, held while the object lives.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Creates the file when missing; kind would_block when another holder has the lock. A lock is
// held per open of the file, so two threads of one process exclude each other as two processes do.
Result<FileLock, IoError> try_lock_file(const fs::path& path);
// The same, waiting for as long as another holder keeps the lock.
Result<FileLock, IoError> lock_file(const fs::path& path);

// Creates an empty file; false when one exists already (or it cannot be made). Exactly one of
// several callers racing for the same name gets true.
bool create_new_file(const fs::path& path);

}  // namespace dovra::platform::selfupdate::sys
