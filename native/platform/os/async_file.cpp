/*
 * Turns blocking file calls into awaitable tasks by handing each call and its arguments to
 * on_blocking_pool. Member operations pass the raw File pointer rather than the AsyncFile; the
 * File lives on the heap, so the pointer stays the same when the AsyncFile moves. A null pointer,
 * from a default-constructed or closed AsyncFile, is checked on the pool thread and gives an
 * invalid_input error. The free functions pass plain function pointers, with small named adapters
 * where the target returns a File or is overloaded.
 */
#include "os/async_file.hpp"

namespace dovra::platform::os {
namespace {

IoError not_open() { return IoError::with_kind(IoKind::invalid_input, "file is not open"); }

// Turns an opened File into an AsyncFile and passes an open failure through unchanged.
Result<AsyncFile, IoError> wrap(Result<File, IoError> r) {
    if (!r) return fail(std::move(r).error());
    return AsyncFile(std::move(r).value());
}

// Named functions so that their addresses can be given to on_blocking_pool; each one opens the
// file on the pool thread and wraps it.
Result<AsyncFile, IoError> create_async(const fs::path& p) { return wrap(file_create(p)); }
Result<AsyncFile, IoError> append_async(const fs::path& p) { return wrap(file_open_append(p)); }
Result<AsyncFile, IoError> read_async(const fs::path& p) { return wrap(file_open_read(p)); }
// write_file has two overloads, so taking its address alone is ambiguous; this single signature
// selects the string_view overload for a std::string.
Result<void, IoError> write_string(const fs::path& p, const std::string& bytes) { return write_file(p, bytes); }

}  // namespace

Task<Result<std::size_t, IoError>> AsyncFile::read(std::span<std::byte> buf) {
    return on_blocking_pool(
        [](File* f, std::span<std::byte> b) -> Result<std::size_t, IoError> {
            // file_.get() is taken when read is called, so the pool call works on the File held at
            // that moment.
            if (!f) return fail(not_open());
            return f->read(b);
        },
        file_.get(), buf);
}

Task<Result<void, IoError>> AsyncFile::write_all(std::span<const std::byte> bytes) {
    return on_blocking_pool(
        [](File* f, std::span<const std::byte> b) -> Result<void, IoError> {
            if (!f) return fail(not_open());
            return f->write_all(b);
        },
        file_.get(), bytes);
}

Task<Result<void, IoError>> AsyncFile::flush() {
    return on_blocking_pool(
        [](File* f) -> Result<void, IoError> {
            if (!f) return fail(not_open());
            return f->flush();
        },
        file_.get());
}

Task<Result<void, IoError>> AsyncFile::sync_all() {
    return on_blocking_pool(
        [](File* f) -> Result<void, IoError> {
            if (!f) return fail(not_open());
            return f->sync_all();
        },
        file_.get());
}

Task<Result<std::uint64_t, IoError>> AsyncFile::len() {
    return on_blocking_pool(
        [](File* f) -> Result<std::uint64_t, IoError> {
            if (!f) return fail(not_open());
            return f->len();
        },
        file_.get());
}

Task<Result<AsyncFile, IoError>> async_file_create(fs::path path) { return on_blocking_pool(&create_async, std::move(path)); }
Task<Result<AsyncFile, IoError>> async_file_open_append(fs::path path) {
    return on_blocking_pool(&append_async, std::move(path));
}
Task<Result<AsyncFile, IoError>> async_file_open_read(fs::path path) { return on_blocking_pool(&read_async, std::move(path)); }

Task<Result<Metadata, IoError>> async_metadata(fs::path path) { return on_blocking_pool(&file_metadata, std::move(path)); }
Task<Result<Metadata, IoError>> async_symlink_metadata(fs::path path) {
    return on_blocking_pool(&file_symlink_metadata, std::move(path));
}
Task<Result<void, IoError>> async_create_dir_all(fs::path path) { return on_blocking_pool(&create_dir_all, std::move(path)); }
Task<Result<void, IoError>> async_remove(fs::path path) { return on_blocking_pool(&file_remove, std::move(path)); }
// Both paths are moved into the call, so the rename works on the task's own copies.
Task<Result<void, IoError>> async_rename(fs::path from, fs::path to) {
    return on_blocking_pool(&file_rename, std::move(from), std::move(to));
}
Task<Result<fs::path, IoError>> async_canonicalize(fs::path path) {
    return on_blocking_pool(&path_canonicalize, std::move(path));
}
Task<Result<std::string, IoError>> async_read_to_string(fs::path path) {
    return on_blocking_pool(&read_to_string, std::move(path));
}
// The bytes are moved into the pool call rather than copied here.
Task<Result<void, IoError>> async_write_file(fs::path path, std::string bytes) {
    return on_blocking_pool(&write_string, std::move(path), std::move(bytes));
}

}  // namespace dovra::platform::os
