// OS error messages and kinds from errno codes.
#include <cerrno>
#include <cstring>

#include "error/error.hpp"

namespace dovra {

std::string os_error_message(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not be in buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    // The null fallback keeps the std::string constructor from being given a null pointer.
    std::string out = msg ? msg : "Unknown error";
    // Trailing whitespace is trimmed so the message can be embedded in a sentence.
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\r' || out.back() == '\t')) {
        out.pop_back();
    }
    return out;
}

// Must run right after the failing call, before anything else that may overwrite errno.
int last_os_error_code() { return errno; }

// Each errno code maps to one IoKind; any code not listed becomes other. On Linux EWOULDBLOCK
// equals EAGAIN and ENOTSUP equals EOPNOTSUPP, so one case covers each pair.
IoKind os_error_kind(int code) {
    switch (code) {
        case ENOENT: return IoKind::not_found;
        case EACCES:
        case EPERM: return IoKind::permission_denied;
        case EEXIST: return IoKind::already_exists;
        case ETIMEDOUT: return IoKind::timed_out;
        case ECONNRESET: return IoKind::connection_reset;
        case ECONNREFUSED: return IoKind::connection_refused;
        case ECONNABORTED: return IoKind::connection_aborted;
        case EPIPE: return IoKind::broken_pipe;
        case EINTR: return IoKind::interrupted;
        case EAGAIN: return IoKind::would_block;
        case EINVAL: return IoKind::invalid_input;
        case ENOSPC:
        case EDQUOT: return IoKind::storage_full;
        case EROFS: return IoKind::read_only_filesystem;
        case EBUSY: return IoKind::resource_busy;
        case ETXTBSY: return IoKind::executable_file_busy;
        case ENOTEMPTY: return IoKind::directory_not_empty;
        case ENOTDIR: return IoKind::not_a_directory;
        case EISDIR: return IoKind::is_a_directory;
        case ENOSYS:
        case EOPNOTSUPP: return IoKind::unsupported;
        default: return IoKind::other;
    }
}

}  // namespace dovra
