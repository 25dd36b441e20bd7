// Linux: renameat2's exchange, fsync and flock; children start through the os process interface.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "os/process.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/system.hpp"

namespace dovra::platform::selfupdate {

std::string_view updater_exe_name() { return "UpdateNix"; }
std::string_view default_channel() { return "linux"; }

}  // namespace dovra::platform::selfupdate

namespace dovra::platform::selfupdate::sys {

Result<long, IoError> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                     const fs::path& working_dir) {
    auto command = os::process_command_new(program);
    for (const auto& a : args) os::process_command_arg(command, a);
    os::process_command_current_dir(command, working_dir);
    os::process_command_detach(command);
    auto child = os::process_spawn(command);
    if (!child) return fail(std::move(child.error()));
    return child->id();
}

Result<void, IoError> exchange_paths(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        return fail(IoError::last_os_error());
    }
    return {};
}

Result<void, IoError> sync_path(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(IoError::last_os_error());
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(IoError::from_os(err));
    return {};
}

long current_pid() { return static_cast<long>(::getpid()); }

bool process_alive(long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    // A zombie still answers kill(); its state in /proc says it has ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return false;
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

void exit_now(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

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
        if (err == EWOULDBLOCK) return fail(IoError::with_kind(IoKind::would_block, "the lock is held"));
        return fail(IoError::from_os(err));
    }
    return FileLock(fd);
}

}  // namespace

Result<FileLock, IoError> try_lock_file(const fs::path& path) { return lock_with(path, LOCK_EX | LOCK_NB); }

Result<FileLock, IoError> lock_file(const fs::path& path) { return lock_with(path, LOCK_EX); }

bool create_new_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace dovra::platform::selfupdate::sys
