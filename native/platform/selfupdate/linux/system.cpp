// Linux: renameat2's exchange, fsync, flock and libcrypto's SHA-1.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/system.hpp"

namespace dovra::platform::selfupdate {

// Each Linux build returns fixed names here: the updater's file name at the installation root, the
// launcher's file name, and the feed channel.
std::string_view updater_exe_name() { return "UpdateNix"; }
std::string_view launcher_exe_name() { return "dovra-launcher"; }
std::string_view default_channel() { return "linux"; }

// Linux paths are byte strings, so UTF-8 text becomes the path's native bytes unchanged, and the
// native form is returned as it is.
fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }
std::string path_to_utf8(const fs::path& path) { return path.native(); }
std::string path_to_generic_utf8(const fs::path& path) { return path.generic_string(); }

}  // namespace dovra::platform::selfupdate

namespace dovra::platform::selfupdate::sys {

// With RENAME_EXCHANGE both names must already exist, and the two entries swap in one step, so
// neither name is ever missing.
Result<void, IoError> exchange_paths(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        // The kernel or the file system has no exchange: the caller renames twice instead.
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
            // Only this kind, IoKind::unsupported, lets replace_current fall back to two renames;
            // any other errno refuses the replacement.
            return fail(IoError::with_kind(IoKind::unsupported, "no exchange of two folders here"));
        }
        return fail(IoError::from_os(err));
    }
    return {};
}

Result<void, IoError> rename_dir(const fs::path& from, const fs::path& to) {
    using namespace std::chrono_literals;
    // EBUSY is retried: attempts 0 to 20 give 21 tries with 20 sleeps of 50 ms, about one second
    // in all, before the error is returned.
    for (int attempt = 0;; ++attempt) {
        // RENAME_NOREPLACE: an empty folder at `to` would otherwise be replaced without a word.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
        const int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // No RENAME_NOREPLACE on this file system.
            if (::access(to.c_str(), F_OK) == 0) return fail(IoError::from_os(EEXIST));
            if (::rename(from.c_str(), to.c_str()) == 0) return {};
            return fail(IoError::last_os_error());
        }
        if (err != EBUSY || attempt >= 20) return fail(IoError::from_os(err));
        std::this_thread::sleep_for(50ms);
    }
}

// Only EBUSY counts as "in use"; replace_current passes this flag along in its ReplaceError.
bool is_in_use(const IoError& e) { return e.os_code() == EBUSY; }

// Returns a reason when the file can't be started here, or nullopt when it can. A name ending in
// ".exe" in any case, such as "RUN.EXE", is refused first; names shorter than four characters skip
// that test.
std::optional<std::string> launcher_not_runnable(const fs::path& exe) {
    const std::string name = exe.filename().string();
    if (name.size() >= 4) {
        std::string ext = name.substr(name.size() - 4);
        for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (ext == ".exe") return "a Windows program";
    }
    struct stat st {};
    // stat follows links, and only the owner's execute bit is tested.
    if (::stat(exe.c_str(), &st) != 0 || (st.st_mode & S_IXUSR) == 0) return "not executable";
    return std::nullopt;
}

namespace {

// Unset, empty or relative values all give "", so the caller falls back to its default.
std::string absolute_env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v == '/' ? std::string(v) : std::string();
}

}  // namespace

// Reports whether some process holds an exclusive flock on "<identifier>.lock" in any of the
// guard's candidate folders. A missing lock file means that folder is skipped.
bool launcher_instance_running(std::string_view identifier) {
    // The guard's folders, in its order; it holds an flock on the lock file in the first one
    // where it could set up, so each is asked.
    std::vector<std::string> dirs;
    if (auto xdg = absolute_env("XDG_RUNTIME_DIR"); !xdg.empty()) dirs.push_back(xdg);
    std::string tmp = absolute_env("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    // For example, uid 1000 with TMPDIR unset gives "/tmp/dovra-1000".
    dirs.push_back(tmp + "/dovra-" + std::to_string(static_cast<unsigned long>(::getuid())));
    std::string cache = absolute_env("XDG_CACHE_HOME");
    if (cache.empty()) {
        if (auto home = absolute_env("HOME"); !home.empty()) cache = home + "/.cache";
    }
    if (!cache.empty()) dirs.push_back(cache + "/dovra-instance");
    for (const auto& dir : dirs) {
        const std::string lock = dir + "/" + std::string(identifier) + ".lock";
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // A shared lock conflicts with the guard's exclusive one, and is dropped at once.
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        // When the shared lock is granted, close drops it again, so the check leaves no lock
        // behind.
        if (held) return true;
    }
    return false;
}

// Opens read-only, which also works on folders, so fsync on the root makes a rename inside it
// durable.
Result<void, IoError> sync_path(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(IoError::last_os_error());
    const int rc = ::fsync(fd);
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(IoError::from_os(err));
    return {};
}

long current_pid() { return static_cast<long>(::getpid()); }

bool process_alive(long pid) {
    // kill() with 0 or a negative pid would address process groups, so those ids count as not
    // alive.
    if (pid <= 0) return false;
    // An EPERM failure still means the process exists, so only ESRCH ends the check here.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    // A zombie still answers kill(); its state in /proc says it has ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // If /proc/<pid>/stat can't be read, the text is empty and the process counts as ended.
    if (text.empty()) return false;
    // The command name in parentheses may itself contain ')', so the last one is taken. The state
    // letter follows ") ", as in "12 (a) b) S ..." where close+2 points at 'S'.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// _exit skips atexit handlers and stdio flushing, so C streams are flushed first. C++ stream
// objects that were never flushed are not.
void exit_now(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

// If raise returns, _exit still ends the process with 128 + SIGKILL, the code a SIGKILL death
// reports.
void kill_self() {
    ::raise(SIGKILL);
    ::_exit(128 + SIGKILL);
}

void FileLock::release() {
    // Closing the descriptor drops its flock. Resetting to kNone makes a second release a no-op.
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

namespace {

// Creates the lock file if needed. The returned FileLock owns the descriptor, and the lock lasts
// until release or until the process ends.
Result<FileLock, IoError> lock_with(const fs::path& path, int operation) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(IoError::last_os_error());
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        // EWOULDBLOCK can only come from the LOCK_NB variant, try_lock_file.
        if (err == EWOULDBLOCK) return fail(IoError::with_kind(IoKind::would_block, "the lock is held"));
        return fail(IoError::from_os(err));
    }
    return FileLock(fd);
}

}  // namespace

Result<FileLock, IoError> try_lock_file(const fs::path& path) { return lock_with(path, LOCK_EX | LOCK_NB); }

Result<FileLock, IoError> lock_file(const fs::path& path) { return lock_with(path, LOCK_EX); }

// O_EXCL makes creation atomic: exactly one caller gets true for a given path, and every later
// call gets false.
bool create_new_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Does nothing on Linux.
void set_app_identity(const AppManifest&) {}

struct Sha1::State {
    EVP_MD_CTX* ctx = nullptr;
};

// If allocation or initialisation fails, state_ stays null: update then does nothing and
// finish_hex returns "".
Sha1::Sha1() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1) {
        state_ = new State{ctx};
    } else if (ctx) {
        EVP_MD_CTX_free(ctx);
    }
}

Sha1::~Sha1() {
    if (!state_) return;
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
}

void Sha1::update(std::span<const std::byte> bytes) {
    if (state_) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha1::finish_hex() {
    if (!state_) return {};
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    // len is the digest length, 20 bytes for SHA-1, which gives 40 lowercase hex characters.
    EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
    return crypto::to_hex_lower(std::span<const std::uint8_t>(out.data(), len));
}

}  // namespace dovra::platform::selfupdate::sys
