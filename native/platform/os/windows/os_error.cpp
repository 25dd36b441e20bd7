// OS error messages and kinds from Windows error codes (GetLastError, WSAGetLastError, HRESULTs).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "error/error.hpp"
#include "os/windows/wide.hpp"

namespace dovra {

// Turns a code into the system's message text, trimmed and converted to UTF-8. When the system has
// no text for the code, the result names the code and FormatMessageW's own error instead of
// failing.
std::string os_error_message(int code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER, the function allocates buf itself and writes its address through the
    // pointer passed, hence the cast of &buf. The caller frees it with LocalFree.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0 || !buf) {
        // This is read before LocalFree, which could overwrite the thread's last error.
        const DWORD why = GetLastError();
        if (buf) LocalFree(buf);
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(why) + ")";
    }
    std::wstring_view text(buf, n);
    auto space = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    std::string out = platform::os::win::wide_to_utf8(text);
    LocalFree(buf);
    return out;
}

int last_os_error_code() { return static_cast<int>(GetLastError()); }

// Maps Win32 and Winsock codes to portable kinds, with several codes sharing one kind. Any code
// not listed, including 0, gives IoKind::other.
IoKind os_error_kind(int code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return IoKind::not_found;
        case ERROR_ACCESS_DENIED:
        case WSAEACCES: return IoKind::permission_denied;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return IoKind::already_exists;
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT:
        case ERROR_TIMEOUT:
        case WSAETIMEDOUT: return IoKind::timed_out;
        case WSAECONNRESET: return IoKind::connection_reset;
        case WSAECONNREFUSED: return IoKind::connection_refused;
        case WSAECONNABORTED: return IoKind::connection_aborted;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return IoKind::broken_pipe;
        case WSAEINTR: return IoKind::interrupted;
        case WSAEWOULDBLOCK:
        // A conflict with another process's byte-range lock is reported like a call that would
        // have to wait.
        case ERROR_LOCK_VIOLATION: return IoKind::would_block;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case WSAEINVAL: return IoKind::invalid_input;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return IoKind::storage_full;
        case ERROR_WRITE_PROTECT: return IoKind::read_only_filesystem;
        case ERROR_BUSY:
        case ERROR_SHARING_VIOLATION: return IoKind::resource_busy;
        case ERROR_DIR_NOT_EMPTY: return IoKind::directory_not_empty;
        case ERROR_DIRECTORY: return IoKind::not_a_directory;
        case ERROR_CALL_NOT_IMPLEMENTED:
        case ERROR_NOT_SUPPORTED: return IoKind::unsupported;
        default: return IoKind::other;
    }
}

}  // namespace dovra
