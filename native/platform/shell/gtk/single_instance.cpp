// Single instance on Linux: an flock'ed lock file and a Unix socket in $XDG_RUNTIME_DIR (else a
// private folder under /tmp). The kernel drops the lock with its holder, so a killed launcher never
// blocks a new start; its socket file is replaced by the next first instance.
#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace dovra::platform::shell::gtk {

namespace {

std::string runtime_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') return xdg;
    std::string dir = "/tmp/dovra-" + std::to_string(static_cast<unsigned long>(getuid()));
    mkdir(dir.c_str(), 0700);
    struct stat st{};
    // Someone else's folder, or a link to one, must not receive our socket.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
        return {};
    return dir;
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

InstanceGuard::~InstanceGuard() {
    if (listen_fd >= 0) close(listen_fd);
    if (lock_fd >= 0) close(lock_fd);
}

InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message, InstanceGuard& guard,
                                 std::string& error) {
    const std::string dir = runtime_dir();
    if (dir.empty()) {
        error = "no private runtime folder for the single-instance lock";
        return InstanceOutcome::failed;
    }
    const std::string lock_path = dir + "/" + identifier + ".lock";
    const std::string sock_path = dir + "/" + identifier + ".sock";
    sockaddr_un addr{};
    if (!fill_address(addr, sock_path)) {
        error = "single-instance socket path too long: " + sock_path;
        return InstanceOutcome::failed;
    }
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        error = "open " + lock_path + ": " + std::strerror(errno);
        return InstanceOutcome::failed;
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        guard.lock_fd = lock_fd;
        unlink(sock_path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
            error = "single-instance socket " + sock_path + ": " + std::strerror(errno);
            if (fd >= 0) close(fd);
            return InstanceOutcome::failed;
        }
        chmod(sock_path.c_str(), 0600);
        guard.listen_fd = fd;
        return InstanceOutcome::first;
    }
    close(lock_fd);
    // The first instance takes the lock before it binds: give it a moment to listen.
    for (int attempt = 0; attempt < 40; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::size_t off = 0;
            while (off < message.size()) {
                ssize_t n = send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            close(fd);
            return InstanceOutcome::second;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The running one does not answer; it still owns the lock, so this start ends all the same.
    return InstanceOutcome::second;
}

}  // namespace dovra::platform::shell::gtk
