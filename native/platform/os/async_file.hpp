#pragma once
// Awaitable file operations for tasks: each one runs its system call on the runtime's blocking
// pool and resumes the task on a worker. A failure of the pool itself (the call threw, or was
// dropped while the runtime stopped) is the IoError "background task failed", with no OS code.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "os/files.hpp"
#include "runtime/runtime.hpp"

namespace dovra::platform::os {

template <class T>
using Task = runtime::Task<T>;

// Runs fn(args...) on the blocking pool; fn returns a Result<U, IoError>. The arguments are
// copied into the call, so the caller's temporaries may go away while it runs. fn is a function
// or a lambda without captures (see runtime::BlockingCallable for why).
template <class F, class... Args>
    requires std::is_trivially_destructible_v<F>
auto on_blocking_pool(F fn, Args... args) {
    auto call = [fn, ... args = std::move(args)]() mutable { return fn(args...); };
    return runtime::spawn_blocking_io(call);
}

// A File whose operations are awaited. The caller's buffers must stay alive until the awaited
// operation is done, which awaiting it ensures.
class AsyncFile {
public:
    AsyncFile() = default;
    explicit AsyncFile(File f) : file_(std::make_unique<File>(std::move(f))) {}

    bool is_open() const { return file_ && file_->is_open(); }

    Task<Result<std::size_t, IoError>> read(std::span<std::byte> buf);
    Task<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) { return read(std::as_writable_bytes(buf)); }

    Task<Result<void, IoError>> write_all(std::span<const std::byte> bytes);
    Task<Result<void, IoError>> write_all(std::span<const std::uint8_t> bytes) { return write_all(std::as_bytes(bytes)); }
    Task<Result<void, IoError>> write_all(std::string_view text) {
        return write_all(std::as_bytes(std::span(text.data(), text.size())));
    }

    Task<Result<void, IoError>> flush();
    Task<Result<void, IoError>> sync_all();
    Task<Result<std::uint64_t, IoError>> len();

    // Closes the file at once (a close(2) does not block on a local file).
    void close() { file_.reset(); }

private:
    // On the heap so that the file stays where a running blocking call sees it, even when this
    // object is moved.
    std::unique_ptr<File> file_;
};

Task<Result<AsyncFile, IoError>> async_file_create(fs::path path);
Task<Result<AsyncFile, IoError>> async_file_open_append(fs::path path);
Task<Result<AsyncFile, IoError>> async_file_open_read(fs::path path);

Task<Result<Metadata, IoError>> async_metadata(fs::path path);
Task<Result<Metadata, IoError>> async_symlink_metadata(fs::path path);
Task<Result<void, IoError>> async_create_dir_all(fs::path path);
Task<Result<void, IoError>> async_remove(fs::path path);
Task<Result<void, IoError>> async_rename(fs::path from, fs::path to);
Task<Result<fs::path, IoError>> async_canonicalize(fs::path path);
Task<Result<std::string, IoError>> async_read_to_string(fs::path path);
// The bytes are copied into the call.
Task<Result<void, IoError>> async_write_file(fs::path path, std::string bytes);

}  // namespace dovra::platform::os
