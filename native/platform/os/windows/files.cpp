// Files on Windows: the wide Win32 calls on HANDLEs, every error with its GetLastError code.
#include <algorithm>
#include <limits>

#include "os/files.hpp"
#include "os/paths.hpp"
#include "os/windows/handle.hpp"
#include "os/windows/win_path.hpp"

namespace dovra::platform::os {
namespace win {

bool code_is_not_found(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return true;
        default: return false;
    }
}

std::wstring api_path(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.size() < kLongPathFrom || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
    // The literal form takes no "." or ".." and no '/', so the path is made whole and absolute
    // first; GetFullPathNameW is text work only and has no length limit of its own.
    std::wstring full(text.size() + 64, L'\0');
    for (;;) {
        const DWORD n = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return text;
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace win

namespace {

HANDLE handle_of(File::NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

IoError last_error() { return IoError::last_os_error(); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Metadata from_attributes(DWORD attributes, DWORD size_high, DWORD size_low, bool unfollowed) {
    Metadata m;
    m.is_symlink = unfollowed && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!m.is_symlink) {
        m.is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        m.is_file = !m.is_dir;
        if (m.is_file) m.len = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
    }
    return m;
}

Result<File, IoError> open_file(const fs::path& path, DWORD access, DWORD disposition) {
    const std::wstring wide = win::api_path(path);
    HANDLE h = CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_error());
    return File(reinterpret_cast<File::NativeHandle>(h));
}

bool is_dir_now(const fs::path& path) {
    auto m = file_metadata(path);
    return m && m->is_dir;
}

// A single read or write asks for at most this much: the calls take a 32-bit length.
constexpr std::size_t kMaxIo = 1u << 30;

}  // namespace

Result<Metadata, IoError> file_symlink_metadata(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    const std::wstring wide = win::api_path(path);
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return fail(last_error());
    return from_attributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, true);
}

Result<std::optional<Metadata>, IoError> file_symlink_metadata_if_present(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    const std::wstring wide = win::api_path(path);
    if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        return std::optional<Metadata>(from_attributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, true));
    }
    if (win::code_is_not_found(GetLastError())) return std::optional<Metadata>();
    return fail(last_error());
}

Result<std::optional<Metadata>, IoError> file_metadata_if_present(const fs::path& path) {
    auto meta = file_metadata(path);
    if (meta) return std::optional<Metadata>(*meta);
    if (io_error_is_not_found(meta.error())) return std::optional<Metadata>();
    return fail(std::move(meta).error());
}

Result<Metadata, IoError> file_metadata(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    const std::wstring wide = win::api_path(path);
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return fail(last_error());
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return from_attributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, false);
    }
    // A link: what it points to is opened (no access rights asked, so no sharing conflicts).
    win::Handle h(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(last_error());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return fail(last_error());
    return from_attributes(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, false);
}

Result<void, IoError> create_dir_all(const fs::path& path) {
    if (path.empty()) return {};
    const std::wstring wide = win::api_path(path);
    if (CreateDirectoryW(wide.c_str(), nullptr)) return {};
    IoError first = last_error();
    if (first.os_code() != ERROR_PATH_NOT_FOUND) {
        // An existing folder is success; a file of that name, a drive root, a refused name are not
        // (a root answers access denied, but is a folder).
        if (is_dir_now(path)) return {};
        return fail(std::move(first));
    }
    // A parent is missing: make the parents first, then this one. Another process may create it
    // meanwhile, which is success too.
    auto parent = path_parent(path);
    if (!parent || parent->empty() || *parent == path) {
        return fail(IoError::with_kind(IoKind::other, "failed to create whole tree"));
    }
    if (auto r = create_dir_all(*parent); !r) return r;
    if (CreateDirectoryW(wide.c_str(), nullptr)) return {};
    IoError e = last_error();
    if (is_dir_now(path)) return {};
    return fail(std::move(e));
}

Result<void, IoError> file_remove(const fs::path& path) {
    const std::wstring wide = win::api_path(path);
    if (!DeleteFileW(wide.c_str())) return fail(last_error());
    return {};
}

Result<void, IoError> file_rename(const fs::path& from, const fs::path& to) {
    const std::wstring a = win::api_path(from);
    const std::wstring b = win::api_path(to);
    if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail(last_error());
    return {};
}

Result<fs::path, IoError> path_canonicalize(const fs::path& path) {
    const std::wstring wide = win::api_path(path);
    win::Handle h(CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(last_error());
    // VOLUME_NAME_DOS answers the literal form, \\?\C:\... (\\?\UNC\... for a share).
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()), VOLUME_NAME_DOS);
        // Wine answers a short buffer with this error instead of the length it needs.
        if (n == 0 && GetLastError() == ERROR_MORE_DATA && out.size() < 0x10000) {
            out.resize(out.size() * 2);
            continue;
        }
        if (n == 0) return fail(last_error());
        if (n < out.size()) {
            out.resize(n);
            return fs::path(std::move(out));
        }
        out.resize(n);
    }
}

bool io_error_is_not_found(const IoError& e) {
    if (auto code = e.os_code()) return win::code_is_not_found(static_cast<DWORD>(*code));
    return e.kind() == IoKind::not_found;
}

Result<std::size_t, IoError> File::read(std::span<std::byte> buf) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(buf.size(), kMaxIo));
    if (!ReadFile(handle_of(handle_), buf.data(), want, &got, nullptr)) {
        // The writer of a pipe went away: the end of the data, as on Linux.
        if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return fail(last_error());
    }
    return static_cast<std::size_t>(got);
}

Result<void, IoError> File::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min(bytes.size(), kMaxIo));
        if (!WriteFile(handle_of(handle_), bytes.data(), want, &put, nullptr)) return fail(last_error());
        if (put == 0) return fail(IoError::with_kind(IoKind::other, "failed to write whole buffer"));
        bytes = bytes.subspan(put);
    }
    return {};
}

Result<void, IoError> File::sync_all() {
    if (!FlushFileBuffers(handle_of(handle_))) return fail(last_error());
    return {};
}

Result<std::uint64_t, IoError> File::len() const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(handle_), &size)) return fail(last_error());
    return size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

void File::close() {
    if (handle_ == kInvalid) return;
    CloseHandle(handle_of(handle_));
    handle_ = kInvalid;
}

Result<File, IoError> file_create(const fs::path& path) { return open_file(path, GENERIC_WRITE, CREATE_ALWAYS); }

// Append rights without plain write rights: every write lands at the end, whoever else writes.
Result<File, IoError> file_open_append(const fs::path& path) {
    return open_file(path, FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA), OPEN_EXISTING);
}

Result<File, IoError> file_open_read(const fs::path& path) { return open_file(path, GENERIC_READ, OPEN_EXISTING); }

}  // namespace dovra::platform::os
