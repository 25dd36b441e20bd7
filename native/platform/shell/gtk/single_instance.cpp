// Single instance on Linux: an flock'ed lock file and a Unix socket in the first folder of these
// where both can be set up: $XDG_RUNTIME_DIR, a private folder in the temporary folder
// ($TMPDIR, else /tmp), a private folder in the user's cache ($XDG_CACHE_HOME, else ~/.cache).
// Every copy of one user with one environment tries them in that order, so copies meet in the same
// folder. The kernel drops the lock with its holder, so a killed launcher never blocks a new start;
// its socket file is replaced by the next first instance. When no folder will do, the launcher
// starts without the guard: a second window is better than no launcher.
#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace dovra::platform::shell::gtk {

namespace {

std::string absolute_env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v == '/' ? std::string(v) : std::string();
}

// Makes the folder (and its missing parents); false when it is someone else's, a link, or open to
// others: such a folder must not receive our socket.
bool make_private_dir(const std::string& dir, std::string& why) {
    for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        mkdir(dir.substr(0, at).c_str(), 0700);
    }
    mkdir(dir.c_str(), 0700);
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0) {
        why = dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        why = dir + " is not a private folder of this user";
        return false;
    }
    return true;
}

struct Candidate {
    std::string dir;
    bool made_private = false;  // made and checked here before use
};

// The folders to try, in order; what rules out a folder that is not even named is added to `why`.
std::vector<Candidate> instance_dirs(std::string& why) {
    std::vector<Candidate> dirs;
    if (auto xdg = absolute_env("XDG_RUNTIME_DIR"); !xdg.empty()) {
        dirs.push_back({xdg, false});
    } else {
        why = "XDG_RUNTIME_DIR is not set";
    }
    std::string tmp = absolute_env("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    dirs.push_back({tmp + "/dovra-" + std::to_string(static_cast<unsigned long>(getuid())), true});
    std::string cache = absolute_env("XDG_CACHE_HOME");
    if (cache.empty()) {
        if (auto home = absolute_env("HOME"); !home.empty()) cache = home + "/.cache";
    }
    if (!cache.empty()) {
        dirs.push_back({cache + "/dovra-instance", true});
    } else {
        why += std::string(why.empty() ? "" : "; ") + "neither XDG_CACHE_HOME nor HOME is set";
    }
    return dirs;
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Hands the message to the first instance, which holds the lock and is about to listen, or
// listens already.
void hand_over(const sockaddr_un& addr, const std::string& message) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            std::size_t off = 0;
            while (off < message.size()) {
                ssize_t n = send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            close(fd);
            return;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The running one does not answer; it still owns the lock, so this start ends all the same.
}

// One folder: first (guard set up), second (handed over), or failed with the reason.
InstanceOutcome acquire_in(const std::string& dir, const std::string& identifier, const std::string& message,
                           InstanceGuard& guard, std::string& error) {
    const std::string lock_path = dir + "/" + identifier + ".lock";
    const std::string sock_path = dir + "/" + identifier + ".sock";
    sockaddr_un addr{};
    if (!fill_address(addr, sock_path)) {
        error = "socket path too long: " + sock_path;
        return InstanceOutcome::failed;
    }
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        error = "open " + lock_path + ": " + std::strerror(errno);
        return InstanceOutcome::failed;
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(lock_fd);
        hand_over(addr, message);
        return InstanceOutcome::second;
    }
    unlink(sock_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        error = "socket " + sock_path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        // A later copy meets the same failure here and moves on to the same next folder.
        close(lock_fd);
        return InstanceOutcome::failed;
    }
    chmod(sock_path.c_str(), 0600);
    guard.lock_fd = lock_fd;
    guard.listen_fd = fd;
    return InstanceOutcome::first;
}

}  // namespace

InstanceGuard::~InstanceGuard() {
    if (listen_fd >= 0) close(listen_fd);
    if (lock_fd >= 0) close(lock_fd);
}

InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message, InstanceGuard& guard,
                                 std::string& error) {
    std::string why;
    for (const auto& c : instance_dirs(why)) {
        std::string reason;
        if (c.made_private && !make_private_dir(c.dir, reason)) {
            why += (why.empty() ? "" : "; ") + reason;
            continue;
        }
        const auto outcome = acquire_in(c.dir, identifier, message, guard, reason);
        if (outcome != InstanceOutcome::failed) return outcome;
        why += (why.empty() ? "" : "; ") + reason;
    }
    error = why;
    std::fprintf(stderr, "dovra: single instance: no folder for the lock (%s); starting without it\n", why.c_str());
    std::fflush(stderr);
    return InstanceOutcome::first;
}

}  // namespace dovra::platform::shell::gtk
