// The updater: waits for the launcher to end, checks the package again, unpacks it beside
// "current", swaps the two folders in one step and starts the new launcher. Until the swap the old
// "current" is never touched; after it the new one is complete and synced. A kill at any moment
// therefore leaves a "current" that starts; what is left over beside it is removed by the next run.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "os/files.hpp"
#include "os/paths.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/system.hpp"
#include "selfupdate/updater.hpp"

namespace dovra::platform::selfupdate {

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitForLauncher = 60s;
constexpr auto kWaitForLock = 30s;

// Test builds only: DOVRA_UPDATENIX_LOCK_WAIT_MS shortens the wait for the lock.
std::chrono::milliseconds lock_wait() {
#ifdef DOVRA_TEST_SEAMS
    if (const char* v = std::getenv("DOVRA_UPDATENIX_LOCK_WAIT_MS")) return std::chrono::milliseconds(std::strtol(v, nullptr, 10));
#endif
    return kWaitForLock;
}

// Test builds only: DOVRA_UPDATENIX_KILL_AT=N makes the updater kill itself (SIGKILL) at its N-th
// step boundary, standing in for a power cut or a killed process at that point.
struct Checkpoints {
    long kill_at = 0;
    long reached = 0;
    Checkpoints() {
#ifdef DOVRA_TEST_SEAMS
        if (const char* v = std::getenv("DOVRA_UPDATENIX_KILL_AT")) kill_at = std::strtol(v, nullptr, 10);
#endif
    }
    void pass() {
        ++reached;
        if (kill_at > 0 && reached == kill_at) ::raise(SIGKILL);
    }
};

struct ApplyArgs {
    fs::path package;
    long wait_pid = 0;
    fs::path root;
    fs::path package_dir;
};

// What could be read of the arguments; `why` is set when they are not a whole apply command.
ApplyArgs parse_args(int argc, char** argv, std::string& why) {
    ApplyArgs a;
    const bool apply = argc >= 2 && std::string_view(argv[1]) == "apply";
    if (!apply) why = "usage: UpdateNix apply --package FILE --waitPid PID --root ROOT [--packageDir DIR]";
    for (int i = apply ? 2 : 1; i < argc; ++i) {
        const std::string_view k = argv[i];
        if (i + 1 >= argc) {
            if (why.empty()) why = "option " + std::string(k) + " needs a value";
            break;
        }
        const std::string v = argv[++i];
        if (k == "--package") a.package = v;
        else if (k == "--waitPid") a.wait_pid = std::strtol(v.c_str(), nullptr, 10);
        else if (k == "--root") a.root = v;
        else if (k == "--packageDir") a.package_dir = v;
        else if (why.empty()) why = "unknown option " + std::string(k);
    }
    if (why.empty() && (a.package.empty() || a.root.empty())) why = "--package and --root are required";
    return a;
}

fs::path with_suffix(fs::path p, std::string_view suffix) {
    p += std::string(suffix);
    return p;
}

class Apply {
public:
    explicit Apply(ApplyArgs args) : a_(std::move(args)) {
        current_ = os::path_join(a_.root, CURRENT_DIR);
        staging_ = os::path_join(a_.root, STAGING_DIR);
    }

    int run() {
        log("apply " + os::path_display(a_.package) + " (waiting for pid " + std::to_string(a_.wait_pid) + ")");
        auto lock = take_lock();
        if (!lock) {
            bring_back();
            return 1;
        }
        if (!wait_for_launcher()) return 1;
        cp_.pass();
        if (auto old = read_app_manifest(os::path_join(current_, APP_MANIFEST_FILE))) old_ = *old;
        const auto r = install();
        if (!r) {
            log("failed: " + r.error());
            fail_cleanup(r.error());
            return 1;
        }
        return 0;
    }

    // A failure before the install began: the launcher that ended to make way for this run is
    // started again from "current", as it is.
    void bring_back() {
        if (!wait_for_launcher()) return;
        auto app = read_app_manifest(os::path_join(current_, APP_MANIFEST_FILE));
        if (!app) {
            log("cannot start the launcher again: " + app.error());
            return;
        }
        if (!app->exe.empty()) start_launcher(os::path_join(current_, app->exe));
    }

private:
    void log(std::string_view line) { append_log(a_.root, line); }

    // False (and logged) when the launcher still runs after 60 s: then it needs no restart.
    bool wait_for_launcher() {
        const auto deadline = std::chrono::steady_clock::now() + kWaitForLauncher;
        while (sys::process_alive(a_.wait_pid)) {
            if (std::chrono::steady_clock::now() > deadline) {
                log("failed: the launcher (pid " + std::to_string(a_.wait_pid) + ") did not end within 60 s");
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::optional<sys::FileLock> take_lock() {
        const auto deadline = std::chrono::steady_clock::now() + lock_wait();
        for (;;) {
            auto lock = sys::try_lock_file(os::path_join(a_.root, UPDATER_LOCK_FILE));
            if (lock) return std::move(lock).value();
            if (lock.error().kind() != IoKind::would_block || std::chrono::steady_clock::now() > deadline) {
                log("failed: lock " + std::string(UPDATER_LOCK_FILE) + ": " + lock.error().to_string());
                return std::nullopt;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    Result<void, std::string> install() {
        auto sum = read_package_sum(with_suffix(a_.package, PACKAGE_SUM_SUFFIX));
        if (!sum) return fail("package record: " + sum.error());
        sum_ = *sum;
        auto d = digest_file(a_.package);
        if (!d) return fail("read " + os::path_display(a_.package) + ": " + d.error().to_string());
        if (d->size != sum->size || d->sha256 != sum->sha256) {
            return fail("package " + os::path_display(a_.package) + " does not match its record (size " +
                        std::to_string(d->size) + ", SHA-256 " + d->sha256 + ")");
        }
        cp_.pass();
        std::error_code ec;
        fs::remove_all(staging_, ec);
        if (ec) return fail("remove " + os::path_display(staging_) + ": " + ec.message());
        cp_.pass();
        if (auto x = extract_package(a_.package, staging_, [this] { cp_.pass(); }); !x) return x;

        // The new folder's sq.version must name the version being installed and a launcher in it.
        const fs::path manifest = os::path_join(staging_, APP_MANIFEST_FILE);
        AppManifest app;
        if (auto m = read_app_manifest(manifest)) {
            app = *m;
        } else {
            app = old_.value_or(AppManifest{});
        }
        if (app.exe.empty() && old_) app.exe = old_->exe;
        if (app.id.empty() && old_) app.id = old_->id;
        if (app.channel.empty()) app.channel = old_ ? old_->channel : std::string(default_channel());
        if (app.version != sum->version || !os::file_metadata(manifest)) {
            app.version = sum->version;
            if (auto w = write_app_manifest(manifest, app); !w) return fail("write " + os::path_display(manifest) + ": " + w.error().to_string());
        }
        if (app.exe.empty()) return fail("the package names no launcher executable");
        const fs::path exe = os::path_join(staging_, app.exe);
        auto meta = os::file_symlink_metadata(exe);
        if (!meta || !meta->is_file) return fail("the package holds no launcher " + app.exe);
        if (auto s = sys::sync_path(staging_); !s) return fail("sync " + os::path_display(staging_) + ": " + s.error().to_string());
        if (auto s = sys::sync_path(a_.root); !s) return fail("sync " + os::path_display(a_.root) + ": " + s.error().to_string());
        cp_.pass();

        if (auto x = sys::exchange_paths(staging_, current_); !x) {
            return fail("exchange " + os::path_display(staging_) + " and " + os::path_display(current_) + ": " +
                        x.error().to_string());
        }
        swapped_ = true;
        cp_.pass();
        (void)sys::sync_path(a_.root);
        log("installed version " + app.version + " in " + os::path_display(current_));
        cp_.pass();

        start_launcher(os::path_join(current_, app.exe));
        cp_.pass();
        // The previous launcher and the applied package are no longer needed.
        fs::remove_all(staging_, ec);
        if (ec) log("remove " + os::path_display(staging_) + ": " + ec.message());
        cp_.pass();
        (void)os::file_remove(a_.package);
        (void)os::file_remove(with_suffix(a_.package, PACKAGE_SUM_SUFFIX));
        (void)sys::sync_path(os::path_parent(a_.package).value_or(a_.root));
        cp_.pass();
        log("done");
        return {};
    }

    void start_launcher(const fs::path& exe) {
        auto pid = sys::spawn_detached(exe, {}, os::path_parent(exe).value_or(a_.root));
        if (pid) {
            log("started " + os::path_display(exe) + " as pid " + std::to_string(*pid));
        } else {
            log("start " + os::path_display(exe) + ": " + pid.error().to_string());
        }
    }

    // The old "current" is still in place: note the package as failed with the reason (so that it
    // is neither offered nor tried again, and this failure is reported once), drop its bytes and
    // bring the launcher back.
    void fail_cleanup(std::string reason) {
        std::error_code ec;
        if (!swapped_) fs::remove_all(staging_, ec);
        if (sum_) {
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            const fs::path marker = with_suffix(a_.package, PACKAGE_FAILED_SUFFIX);
            (void)os::write_file(marker, sum_->sha256 + "\n" + reason + "\n");
            (void)os::file_remove(with_suffix(marker, FAILURE_NOTED_SUFFIX));
        }
        (void)os::file_remove(a_.package);
        (void)os::file_remove(with_suffix(a_.package, PACKAGE_SUM_SUFFIX));
        if (!swapped_ && old_ && !old_->exe.empty()) start_launcher(os::path_join(current_, old_->exe));
    }

    ApplyArgs a_;
    fs::path current_;
    fs::path staging_;
    std::optional<AppManifest> old_;
    std::optional<PackageSum> sum_;
    bool swapped_ = false;
    Checkpoints cp_;
};

}  // namespace

int updatenix_main(int argc, char** argv) {
    std::string why;
    auto args = parse_args(argc, argv, why);
    if (!why.empty()) {
        // The root, when given, still gets the line (the updater has no other place to say it)
        // and its launcher is started again.
        if (!args.root.empty()) {
            append_log(args.root, "failed: " + why);
            Apply(std::move(args)).bring_back();
        }
        return 2;
    }
    return Apply(std::move(args)).run();
}

}  // namespace dovra::platform::selfupdate
