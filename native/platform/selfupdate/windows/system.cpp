// Windows: LockFileEx, FlushFileBuffers, MoveFileExW for folders, BCrypt's SHA-1, the explicit
// application user model id and the launcher's single-instance mutex. There is no exchange of two
// folders: replace_current renames twice.
#include <windows.h>
#include <bcrypt.h>
#include <shobjidl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"
#include "os/windows/wide.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/system.hpp"

namespace dovra::platform::selfupdate {

std::string_view updater_exe_name() { return "Update.exe"; }
std::string_view launcher_exe_name() { return "dovra-launcher.exe"; }
std::string_view default_channel() { return "windows"; }

fs::path path_from_utf8(std::string_view text) { return os::win::path_from_utf8(text); }
std::string path_to_utf8(const fs::path& path) { return os::win::path_to_utf8(path); }
std::string path_to_generic_utf8(const fs::path& path) { return os::win::wide_to_utf8(path.generic_wstring()); }

}  // namespace dovra::platform::selfupdate

namespace dovra::platform::selfupdate::sys {

namespace {

IoError last_error() { return IoError::from_os(static_cast<int>(GetLastError())); }

HANDLE to_handle(FileLock::NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<void, IoError> exchange_paths(const fs::path&, const fs::path&) {
    return fail(IoError::with_kind(IoKind::unsupported, "Windows has no exchange of two folders"));
}

Result<void, IoError> rename_dir(const fs::path& from, const fs::path& to) {
    using namespace std::chrono_literals;
    for (int attempt = 0;; ++attempt) {
        // Without MOVEFILE_REPLACE_EXISTING: an existing `to` is an error, never replaced.
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD err = GetLastError();
        // 5 and 32: a scanner or an indexer holds a file inside for a moment.
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 40) {
            return fail(IoError::from_os(static_cast<int>(err)));
        }
        std::this_thread::sleep_for(50ms);
    }
}

bool is_in_use(const IoError& e) {
    return e.os_code() == static_cast<int>(ERROR_ACCESS_DENIED) || e.os_code() == static_cast<int>(ERROR_SHARING_VIOLATION);
}

std::optional<std::string> launcher_not_runnable(const fs::path& exe) {
    std::wstring ext = exe.extension().wstring();
    for (wchar_t& c : ext) c = static_cast<wchar_t>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
    if (ext != L".exe") return "not a Windows program (.exe)";
    return std::nullopt;
}

bool launcher_instance_running(std::string_view identifier) {
    // The guard's mutex exists while a launcher holds it; opening it takes nothing from it.
    const std::wstring name = os::win::utf8_to_wide(std::string(identifier) + "-sim");
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (h) {
        CloseHandle(h);
        return true;
    }
    // One of another user or of higher integrity exists all the same.
    return GetLastError() == ERROR_ACCESS_DENIED;
}

Result<void, IoError> sync_path(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_error());
    const bool dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, dir ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder's entries are in the file system's journal once the renames (made write-through)
        // return; a folder that cannot be opened for writing needs no flush of its own.
        if (dir) return {};
        return fail(last_error());
    }
    const BOOL ok = FlushFileBuffers(h);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok && !dir) return fail(IoError::from_os(static_cast<int>(err)));
    return {};
}

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }

bool process_alive(long pid) {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) {
        // A process that is not there gives ERROR_INVALID_PARAMETER; one that may not be opened
        // still runs.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    const DWORD state = WaitForSingleObject(h, 0);
    CloseHandle(h);
    return state == WAIT_TIMEOUT;
}

void exit_now(int code) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

void kill_self() {
    TerminateProcess(GetCurrentProcess(), 137);
    ExitProcess(137);
}

void FileLock::release() {
    // Closing the handle drops the lock that was taken through it.
    if (handle_ != kNone) CloseHandle(to_handle(handle_));
    handle_ = kNone;
}

namespace {

// A lock is taken through one handle of its own: LockFileEx locks belong to the handle, so two
// threads of one process exclude each other as two processes do.
Result<FileLock, IoError> lock_with(const fs::path& path, DWORD flags) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_error());
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &at)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
            return fail(IoError::with_kind(IoKind::would_block, "the lock is held"));
        }
        return fail(IoError::from_os(static_cast<int>(err)));
    }
    return FileLock(reinterpret_cast<FileLock::NativeHandle>(h));
}

}  // namespace

Result<FileLock, IoError> try_lock_file(const fs::path& path) { return lock_with(path, LOCKFILE_FAIL_IMMEDIATELY); }

Result<FileLock, IoError> lock_file(const fs::path& path) { return lock_with(path, 0); }

bool create_new_file(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

void set_app_identity(const AppManifest& app) {
    if (app.id.empty()) return;
    (void)SetCurrentProcessExplicitAppUserModelID(os::win::utf8_to_wide("dovra." + app.id).c_str());
}

struct Sha1::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha1::Sha1() {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0) return;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
        BCryptCloseAlgorithmProvider(alg, 0);
        return;
    }
    state_ = new State{alg, hash};
}

Sha1::~Sha1() {
    if (!state_) return;
    BCryptDestroyHash(state_->hash);
    BCryptCloseAlgorithmProvider(state_->alg, 0);
    delete state_;
}

void Sha1::update(std::span<const std::byte> bytes) {
    if (!state_) return;
    // BCryptHashData takes at most 4 GiB a call.
    while (!bytes.empty()) {
        const auto n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data())), n, 0);
        bytes = bytes.subspan(n);
    }
}

std::string Sha1::finish_hex() {
    if (!state_) return {};
    std::uint8_t out[20] = {};
    if (BCryptFinishHash(state_->hash, out, sizeof out, 0) != 0) return {};
    return crypto::to_hex_lower(std::span<const std::uint8_t>(out, sizeof out));
}

}  // namespace dovra::platform::selfupdate::sys
