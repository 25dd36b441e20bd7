#pragma once
// Files and folders: metadata, whole-file reads and writes, renames, and File, an open file with
// unbuffered reads and writes. Every failure is an IoError carrying the system's own error code.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace dovra::platform::os {

namespace fs = std::filesystem;

struct Metadata {
    bool is_file = false;
    bool is_dir = false;
    // A symbolic link on Linux; any reparse point (link, junction, ...) on Windows. Only ever true
    // for unfollowed metadata.
    bool is_symlink = false;
    std::uint64_t len = 0;
};

// Links followed.
Result<Metadata, IoError> file_metadata(const fs::path& path);
// The path itself, not what a link at it points to.
Result<Metadata, IoError> file_symlink_metadata(const fs::path& path);
// The same two, with none when nothing is there (an error `io_error_is_not_found` accepts): for
// walks that expect missing paths often and would otherwise build an error text for each.
Result<std::optional<Metadata>, IoError> file_metadata_if_present(const fs::path& path);
Result<std::optional<Metadata>, IoError> file_symlink_metadata_if_present(const fs::path& path);

// Creates the folder and every missing parent; a folder that exists already is success.
Result<void, IoError> create_dir_all(const fs::path& path);

// The whole file as text; content that is not UTF-8 is an error of kind invalid_data.
Result<std::string, IoError> read_to_string(const fs::path& path);
// Creates or truncates the file and writes all of the bytes.
Result<void, IoError> write_file(const fs::path& path, std::span<const std::byte> bytes);
inline Result<void, IoError> write_file(const fs::path& path, std::string_view text) {
    return write_file(path, std::as_bytes(std::span(text.data(), text.size())));
}

// Removes a file (not a folder).
Result<void, IoError> file_remove(const fs::path& path);
// Moves from to to, replacing a file that exists at to.
Result<void, IoError> file_rename(const fs::path& from, const fs::path& to);

// Absolute, with every link resolved; the path must exist.
Result<fs::path, IoError> path_canonicalize(const fs::path& path);

// True for the system's "no such file or folder" errors (and a code-less error of kind not_found).
bool io_error_is_not_found(const IoError& e);

// An open file. Reads and writes go straight to the system, unbuffered, so large blocks cost one
// call each. Closed when destroyed; it may be moved but not copied.
class File {
public:
    using NativeHandle = std::intptr_t;  // a descriptor, or a HANDLE on Windows
    static constexpr NativeHandle kInvalid = -1;

    File() = default;
    explicit File(NativeHandle h) : handle_(h) {}
    ~File() { close(); }
    File(File&& o) noexcept : handle_(o.handle_) { o.handle_ = kInvalid; }
    File& operator=(File&& o) noexcept {
        if (this != &o) {
            close();
            handle_ = o.handle_;
            o.handle_ = kInvalid;
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return handle_ != kInvalid; }
    NativeHandle native_handle() const { return handle_; }

    // Reads up to buf.size() bytes; 0 at the end of the file.
    Result<std::size_t, IoError> read(std::span<std::byte> buf);
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) { return read(std::as_writable_bytes(buf)); }
    Result<std::size_t, IoError> read(std::span<char> buf) { return read(std::as_writable_bytes(buf)); }

    // Writes every byte, or fails.
    Result<void, IoError> write_all(std::span<const std::byte> bytes);
    Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) { return write_all(std::as_bytes(bytes)); }
    Result<void, IoError> write_all(std::string_view text) {
        return write_all(std::as_bytes(std::span(text.data(), text.size())));
    }

    // Nothing is buffered in this process, so there is nothing to hand over; kept so that callers
    // state where their data must have left them.
    Result<void, IoError> flush() { return {}; }
    // Data and metadata to the disk.
    Result<void, IoError> sync_all();
    Result<std::uint64_t, IoError> len() const;

    // Closes now; errors of the close are dropped, as in the destructor.
    void close();

private:
    NativeHandle handle_ = kInvalid;
};

// Write access; created when missing, emptied when present.
Result<File, IoError> file_create(const fs::path& path);
// Append access to an existing file: writes only add to its end. Never creates the file.
Result<File, IoError> file_open_append(const fs::path& path);
// Read access.
Result<File, IoError> file_open_read(const fs::path& path);

}  // namespace dovra::platform::os
