// Known folders and volumes on Linux.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os/folders.hpp"

namespace dovra::platform::os {
namespace {

// An environment variable that holds an absolute path; a relative one would make the install
// folder depend on the working directory.
std::optional<fs::path> absolute_env(const char* name) {
    // An unset variable and an empty value are treated alike, so `HOME=` falls through to the next
    // source.
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

Result<fs::path, IoError> current_exe() {
    std::string buf(256, '\0');
    for (;;) {
        // readlink writes no terminating NUL and returns the byte count; a count equal to the
        // buffer size may mean the target was cut short.
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return fail(IoError::last_os_error());
        // Only a count strictly below the size proves the whole target fit.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return fs::path(buf);
        }
        // Retries with a buffer twice as large: 256, then 512, and so on, until the target fits.
        buf.resize(buf.size() * 2);
    }
}

Result<fs::path, IoError> known_folder_local_app_data() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg;
    // With `HOME=/home/u` and no usable `XDG_DATA_HOME`, this gives `/home/u/.local/share`.
    if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
    return fail(IoError::with_kind(IoKind::not_found,
                                   "no local application-data folder: neither XDG_DATA_HOME nor HOME is an absolute path"));
}

Result<std::uint64_t, IoError> volume_free_space(const fs::path& path) {
    struct statvfs st;
    int r;
    do {
        r = ::statvfs(path.c_str(), &st);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail(IoError::last_os_error());
    std::uint64_t out;
    // f_bavail counts the blocks an unprivileged user may still take, in units of f_frsize; a
    // product too large for 64 bits is reported as UINT64_MAX rather than wrapping.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize), &out)) {
        return UINT64_MAX;
    }
    return out;
}

}  // namespace dovra::platform::os
