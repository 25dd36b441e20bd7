#pragma once
// Shared ground for the engine's file-system tests: a temporary folder, small file helpers, links,
// a tmpfs the test mounts itself, and the ways to provoke refusals while running as root (who
// passes every permission bit): a lowered effective user, the immutable flag, a mount point.
//
// Windows (under Wine here): links are the system's symbolic links, or where Wine makes none
// through its API, Unix ones, which it shows as reparse points too. Mounting a tmpfs, a lowered
// effective user and the immutable flag are Linux's: the tests that need them skip there (a full
// drive, held files and refused renames are tested by os_windows).

#ifdef _WIN32
#include "os_windows/win_test_support.hpp"
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/sha256.hpp"
#include "runtime/runtime.hpp"
#include "support/env.hpp"
#include "support/fault_server.hpp"
#include "support/os_codes.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"

namespace dovra::updater::fs_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Pauses shrink to a thousandth; the sleep log still sees the requested durations.
inline constexpr double kSleepScale = 0.001;

template <class T>
T run(rt::Task<T> task) {
    return rt::block_on(std::move(task));
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // In blocks: MinGW's optimiser sees a null dereference in istreambuf_iterator's reads.
    std::string out;
    char block[16384];
    while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, static_cast<std::size_t>(in.gcount()));
    return out;
}

// Deterministic content that differs from one seed to the next.
inline std::string make_bytes(std::size_t n, std::uint32_t seed = 1) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

inline std::string sha_of(const std::string& bytes) { return platform::crypto::sha256_hex(bytes); }

inline manifest::ManifestFile manifest_file(std::string path, const std::string& content) {
    return manifest::ManifestFile{std::move(path), sha_of(content), content.size()};
}

inline std::vector<std::chrono::nanoseconds> ms(std::initializer_list<long> values) {
    std::vector<std::chrono::nanoseconds> out;
    for (long v : values) out.emplace_back(std::chrono::milliseconds(v));
    return out;
}

// Collects what the engine reports; the reports come from worker threads.
class Events {
public:
    ProgressCallback callback() {
        return [this](DownloadProgress p) {
            std::lock_guard lock(m_);
            events_.push_back(std::move(p));
        };
    }
    std::vector<DownloadProgress> take() {
        std::lock_guard lock(m_);
        return std::exchange(events_, {});
    }

private:
    std::mutex m_;
    std::vector<DownloadProgress> events_;
};

inline DownloadProgress verifying(std::string file, std::uint8_t percent, std::uint64_t done, std::uint64_t total) {
    return DownloadProgress{ProgressPhase::verifying, percent, std::move(file), done, total};
}

// Game files served over real HTTP on 127.0.0.1, Range honoured. The hook runs on the server's
// thread before a file is answered, which lets a test change the disk in the middle of a run.
using Files = std::map<std::string, std::string>;

class FileServer {
public:
    using Hook = std::function<void(const std::string& path)>;

    explicit FileServer(Files files, Hook before_answer = {})
        : files_(std::move(files)),
          hook_(std::move(before_answer)),
          server_(std::make_unique<test::FaultServer>(
              [this](const test::ServerRequest& req, test::ServerConnection& c) { answer(req, c); })) {}

    // The row of a served file: its URL and its manifest entry.
    PlannedFile row(const std::string& path) const {
        return PlannedFile{server_->url("/" + path), manifest_file(path, files_.at(path))};
    }
    std::size_t requests_for(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) n += r.target == "/" + path ? 1 : 0;
        return n;
    }
    std::size_t request_count() const { return server_->request_count(); }

private:
    void answer(const test::ServerRequest& req, test::ServerConnection& c) {
        const std::string path = req.target.substr(1);
        const auto it = files_.find(path);
        if (it == files_.end()) {
            test::respond(c, 404, "");
            return;
        }
        if (hook_) hook_(path);
        test::serve_bytes(req, c, std::as_bytes(std::span(it->second.data(), it->second.size())));
    }

    Files files_;
    Hook hook_;
    std::unique_ptr<test::FaultServer> server_;  // last: stopped before the files go
};

// Whether links to files, and links whose target is missing, can be made here so that the system
// sees them as links. Under Wine only a Unix link to an existing folder shows as a reparse point:
// the cases that need the others are left out there (only real Windows can show them).
#ifdef _WIN32
inline constexpr bool kFileLinks = false;
#else
inline constexpr bool kFileLinks = true;
#endif
#define ENGINE_FS_FILE_LINKS_OR_SKIP()                                                                   \
    do {                                                                                              \
        if (!kFileLinks) GTEST_SKIP() << "links to files and dangling links cannot be made here (Wine)"; \
    } while (0)

// What the link check answers for a path below a regular file: Linux cannot inspect it (ENOTDIR);
// Windows answers that the path is not found, and a missing path holds no link.
#ifdef _WIN32
inline const std::string kBelowAFileAnswer;
#else
inline const std::string kBelowAFileAnswer = "inspect install tree: Not a directory (os error 20)";
#endif

// A symbolic link at `link` to `target`, a folder link when `directory`.
inline void make_link(const fs::path& target, const fs::path& link, bool directory) {
#ifdef _WIN32
    ASSERT_TRUE(platform::os::test::make_symlink(link, target, directory)) << "cannot make a link at " << link.string();
#else
    if (directory) {
        fs::create_directory_symlink(target, link);
    } else {
        fs::create_symlink(target, link);
    }
#endif
}
inline void dir_link(const fs::path& target, const fs::path& link) { make_link(target, link, true); }
inline void file_link(const fs::path& target, const fs::path& link) { make_link(target, link, false); }

// Whether the entry itself (not followed) is a link.
inline bool is_link(const fs::path& p) {
#ifdef _WIN32
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    return fs::is_symlink(p);
#endif
}

// Removes the link itself, never what it points to.
inline void remove_link(const fs::path& p) {
#ifdef _WIN32
    EXPECT_TRUE(platform::os::test::remove_link(p)) << "cannot remove the link " << p.string() << ": " << GetLastError();
#else
    fs::remove(p);
#endif
}

#ifdef _WIN32
inline bool set_immutable(const fs::path&, bool) { return false; }

class AsNobody {
public:
    bool ok() const {
        errno = ENOSYS;
        return false;
    }
};
#else
// Sets or clears the immutable attribute (chattr +i): neither root nor anyone may rename over,
// write or delete the file while it is set.
inline bool set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Runs as an unprivileged effective user until destroyed. glibc applies seteuid to every thread
// of the process, the blocking pool's included, and the switch drops the effective capabilities,
// so permission bits count again. The saved user stays root, which lets the destructor go back.
class AsNobody {
public:
    static constexpr uid_t kNobody = 65534;
    AsNobody() : ok_(::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0) {}
    ~AsNobody() {
        if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

#endif

// A fresh folder under /tmp, open to every user (for the tests that lower the effective user),
// removed with everything in it; immutable flags the test set are cleared first.
class TempDirTest : public testing::Test {
protected:
    void SetUp() override {
        rt::set_sleep_scale(kSleepScale);
#ifdef _WIN32
        dir = test::make_temp_dir("dovra-engine-fs-");
#else
        char tmpl[] = "/tmp/dovra-engine-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::permissions(dir, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
#endif
    }
    void TearDown() override {
        for (const auto& p : immutable_) set_immutable(p, false);
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) unmount(*it);
#ifdef _WIN32
        platform::os::test::remove_tree(dir);
#else
        std::error_code ec;
        fs::remove_all(dir, ec);
#endif
    }

    // chattr +i, undone in TearDown; false when the file system does not support it.
    bool make_immutable(const fs::path& p) {
        if (!set_immutable(p, true)) return false;
        immutable_.push_back(p);
        return true;
    }

    // Mounts a tmpfs of the given size at `at` (made when missing), unmounted in TearDown whatever
    // the outcome. Gives the error text when the mount is refused.
    std::optional<std::string> mount_tmpfs(const fs::path& at, std::uint64_t size_bytes) {
#ifdef _WIN32
        (void)at;
        (void)size_bytes;
        return std::string("a Linux mount");
#else
        std::error_code ec;
        fs::create_directories(at, ec);
        const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return std::string(std::strerror(errno));
        }
        mounts_.push_back(at);
        return std::nullopt;
#endif
    }

    static void unmount([[maybe_unused]] const fs::path& at) {
#ifndef _WIN32
        if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
#endif
    }

    // Removes the folder and what is in it; links are removed, never followed.
    static void remove_all_below(const fs::path& p) {
#ifdef _WIN32
        platform::os::test::remove_tree(p);
#else
        fs::remove_all(p);
#endif
    }

    fs::path dir;

private:
    std::vector<fs::path> immutable_;
    std::vector<fs::path> mounts_;
};

// Skips unless a tmpfs can be mounted here (mounting needs CAP_SYS_ADMIN).
#define ENGINE_FS_MOUNT_TMPFS_OR_SKIP(at, size)                                                   \
    do {                                                                                          \
        if (auto refused = mount_tmpfs((at), (size))) {                                           \
            GTEST_SKIP() << "cannot mount a tmpfs (needs CAP_SYS_ADMIN): " << *refused;           \
        }                                                                                         \
    } while (0)

}  // namespace dovra::updater::fs_test
