// Files on Linux: plain system calls on descriptors, every error with its errno.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "os/files.hpp"
#include "os/paths.hpp"

namespace dovra::platform::os {
namespace {

int fd_of(File::NativeHandle h) { return static_cast<int>(h); }

// is_symlink can be true only for lstat results, because stat follows links.
Metadata from_stat(const struct stat& st) {
    Metadata m;
    m.is_file = S_ISREG(st.st_mode);
    m.is_dir = S_ISDIR(st.st_mode);
    m.is_symlink = S_ISLNK(st.st_mode);
    // A negative size becomes zero rather than wrapping to a huge unsigned value.
    m.len = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return m;
}

Result<File, IoError> open_file(const fs::path& path, int flags) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs this process executes; mode 0666, reduced
        // by the umask, applies only when O_CREAT creates the file. An open interrupted by a
        // signal is retried.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(IoError::last_os_error());
    return File(fd);
}

}  // namespace

Result<Metadata, IoError> file_metadata(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(IoError::last_os_error());
    return from_stat(st);
}

Result<Metadata, IoError> file_symlink_metadata(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(IoError::last_os_error());
    return from_stat(st);
}

Result<std::optional<Metadata>, IoError> file_metadata_if_present(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return std::optional<Metadata>(from_stat(st));
    // Only ENOENT means absent; ENOTDIR, where a path component is a file, is still an error.
    // errno is read before anything else can change it.
    if (errno == ENOENT) return std::optional<Metadata>();
    return fail(IoError::last_os_error());
}

Result<std::optional<Metadata>, IoError> file_symlink_metadata_if_present(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return std::optional<Metadata>(from_stat(st));
    if (errno == ENOENT) return std::optional<Metadata>();
    return fail(IoError::last_os_error());
}

Result<void, IoError> create_dir_all(const fs::path& path) {
    // An empty path counts as done.
    if (path.empty()) return {};
    // Most calls find the folder there already: one query instead of a refused mkdir and a query.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    // The error is captured before path_is_dir, which may change errno; if a folder is there
    // anyway, made by another process meanwhile, that is success, but a file at the path returns
    // the error.
    if (errno != ENOENT) {
        IoError e = IoError::last_os_error();
        if (path_is_dir(path)) return {};
        return fail(std::move(e));
    }
    // A parent is missing: make the parents first, then this one. Another process may create it
    // meanwhile, which is success too.
    auto parent = path_parent(path);
    // Stops when there is no parent or the parent is the path itself, as for a root, so the
    // recursion cannot loop.
    if (!parent || *parent == path) {
        return fail(IoError::with_kind(IoKind::other, "failed to create whole tree"));
    }
    // One level of recursion per missing component: for /a/b/c with only /a present, /a/b is made
    // first and then /a/b/c.
    if (auto r = create_dir_all(*parent); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    IoError e = IoError::last_os_error();
    if (path_is_dir(path)) return {};
    return fail(std::move(e));
}

Result<void, IoError> file_remove(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(IoError::last_os_error());
    return {};
}

Result<void, IoError> file_rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(IoError::last_os_error());
    return {};
}

Result<fs::path, IoError> path_canonicalize(const fs::path& path) {
    // realpath with a null buffer allocates its result with malloc, so free releases it.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(IoError::last_os_error());
    return fs::path(resolved.get());
}

bool io_error_is_not_found(const IoError& e) {
    // When an OS code is present only ENOENT counts, whatever the kind.
    if (auto code = e.os_code()) return *code == ENOENT;
    return e.kind() == IoKind::not_found;
}

Result<std::size_t, IoError> File::read(std::span<std::byte> buf) {
    for (;;) {
        // A short count is returned as it is; callers loop until 0, which marks end of file or an
        // empty buf.
        ssize_t n = ::read(fd_of(handle_), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(IoError::last_os_error());
    }
}

Result<void, IoError> File::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::last_os_error());
        }
        // A zero-byte write of a non-empty buffer would loop forever, so it is an error.
        if (n == 0) return fail(IoError::with_kind(IoKind::other, "failed to write whole buffer"));
        // 10 bytes with a write of 6 leaves the last 4 for the next pass.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void, IoError> File::sync_all() {
    if (::fsync(fd_of(handle_)) != 0) return fail(IoError::last_os_error());
    return {};
}

Result<std::uint64_t, IoError> File::len() const {
    struct stat st;
    if (::fstat(fd_of(handle_), &st) != 0) return fail(IoError::last_os_error());
    return from_stat(st).len;
}

void File::close() {
    if (handle_ == kInvalid) return;
    // Not retried on EINTR: Linux has released the descriptor whatever close returns.
    ::close(fd_of(handle_));
    // Marking the handle invalid makes a second close, or the destructor after close, do nothing.
    handle_ = kInvalid;
}

// O_TRUNC empties an existing file; O_CREAT makes a missing one.
Result<File, IoError> file_create(const fs::path& path) { return open_file(path, O_WRONLY | O_CREAT | O_TRUNC); }

// Without O_CREAT, a missing file fails with ENOENT; O_APPEND makes each write land at the file's
// current end.
Result<File, IoError> file_open_append(const fs::path& path) { return open_file(path, O_WRONLY | O_APPEND); }

Result<File, IoError> file_open_read(const fs::path& path) { return open_file(path, O_RDONLY); }

}  // namespace dovra::platform::os
