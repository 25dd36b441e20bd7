// Processes on Linux: posix_spawn for starting, /proc for the list of running ones.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "os/files.hpp"
#include "os/process.hpp"
#include "os/utf8.hpp"

extern char** environ;

namespace dovra::platform::os {

void stderr_write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void process_exit(int code) { ::_exit(code); }

// A process id is all Linux gives for a child; nothing to close.
void ChildProcess::release() { handle_ = 0; }

namespace {

struct SpawnAttr {
    posix_spawnattr_t attr;
    bool ready = false;
    ~SpawnAttr() {
        if (ready) posix_spawnattr_destroy(&attr);
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    bool ready = false;
    ~SpawnActions() {
        if (ready) posix_spawn_file_actions_destroy(&actions);
    }
};

}  // namespace

Result<ChildProcess, IoError> process_spawn(const ChildCommand& command) {
    std::vector<std::string> argv_text;
    argv_text.reserve(command.args.size() + 1);
    argv_text.push_back(command.program.native());
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child starts with no blocked signals and SIGPIPE at its default, whatever this process's
    // threads or libraries have set up: an ignored disposition would otherwise survive the exec.
    SpawnAttr sa;
    if (int rc = posix_spawnattr_init(&sa.attr); rc != 0) return fail(IoError::from_os(rc));
    sa.ready = true;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.detached) {
        sigaddset(&defaults, SIGHUP);
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setsigmask(&sa.attr, &empty);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    posix_spawnattr_setflags(&sa.attr, static_cast<short>(flags));

    SpawnActions fa;
    if (command.detached || !command.working_dir.empty()) {
        if (int rc = posix_spawn_file_actions_init(&fa.actions); rc != 0) return fail(IoError::from_os(rc));
        fa.ready = true;
    }
    // Sockets and locks of the window shell would otherwise stay open as long as the child runs.
    if (command.detached) {
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3); rc != 0) return fail(IoError::from_os(rc));
    }
    if (!command.working_dir.empty()) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&fa.actions, command.working_dir.c_str()); rc != 0) {
            return fail(IoError::from_os(rc));
        }
    }

    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no permission, not an executable) as this result.
    const int rc = posix_spawn(&pid, command.program.c_str(), fa.ready ? &fa.actions : nullptr, &sa.attr, argv.data(),
                               environ);
    if (rc != 0) return fail(IoError::from_os(rc));
    return ChildProcess(pid);
}

Result<int, IoError> process_wait(ChildProcess& child) {
    if (child.id() <= 0) return fail(IoError::with_kind(IoKind::invalid_input, "no child process to wait for"));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(child.id()), &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(IoError::last_os_error());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// argv[0] of /proc/<pid>/cmdline (the bytes up to its first NUL); none when it cannot be read
// or is empty (kernel threads, zombies).
std::optional<std::string> first_argument(const fs::path& cmdline) {
    auto file = file_open_read(cmdline);
    if (!file) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = file->read(std::span<char>(buf, sizeof buf));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        const std::string_view chunk(buf, *n);
        const auto nul = chunk.find('\0');
        out.append(chunk.substr(0, nul));
        if (nul != std::string_view::npos) break;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string_view last_piece(std::string_view argv0) {
    const auto cut = argv0.find_last_of("/\\");
    return cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1);
}

}  // namespace

Result<std::vector<std::string>, IoError> running_process_names_in(const fs::path& proc_root) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root.c_str()), ::closedir);
    if (!dir) return fail(IoError::last_os_error());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return fail(IoError::last_os_error());
            break;
        }
        const std::string_view entry(e->d_name);
        if (!all_digits(entry)) continue;
        // A process may end between the listing and the read: it is simply not there.
        auto argv0 = first_argument(proc_root / entry / "cmdline");
        if (!argv0) continue;
        const auto name = last_piece(*argv0);
        if (name.empty()) continue;
        names.push_back(utf8_lossy(name));
    }
    return names;
}

Result<std::vector<std::string>, IoError> running_process_names() { return running_process_names_in("/proc"); }

void keep_freed_memory_for_reuse() {
    // A buffer of a few megabytes comes from the heap rather than its own mapping, and up to 16 MiB
    // freed at the top of the heap stay there. Fixed values also end the allocator's adjustments.
    (void)mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    (void)mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

}  // namespace dovra::platform::os
