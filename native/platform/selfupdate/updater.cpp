// The updater: waits for the launcher to end, checks the package again, unpacks it beside
// "current", puts it in place of "current" (replace_current: one swap, or two renames that the
// next run mends when they are cut short) and starts the new launcher. Until then the old
// "current" is never touched; the new one is complete and synced before it takes the name. A kill
// at any moment therefore leaves an installation that "start" runs whole; what is left over beside
// "current" is removed by the next run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "os/files.hpp"
#include "os/folders.hpp"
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

// Test builds only: DOVRA_UPDATENIX_KILL_AT=N makes the updater kill itself at its N-th step
// boundary, standing in for a power cut or a killed process at that point;
// DOVRA_UPDATENIX_NO_EXCHANGE=1 makes it replace "current" by two renames, as on Windows.
struct Checkpoints {
    long kill_at = 0;
    long reached = 0;
    bool exchange = true;
    Checkpoints() {
#ifdef DOVRA_TEST_SEAMS
        if (const char* v = std::getenv("DOVRA_UPDATENIX_KILL_AT")) kill_at = std::strtol(v, nullptr, 10);
        if (const char* v = std::getenv("DOVRA_UPDATENIX_NO_EXCHANGE")) exchange = std::string_view(v) != "1";
#endif
    }
    void pass() {
        ++reached;
        if (kill_at > 0 && reached == kill_at) sys::kill_self();
    }
};

struct ApplyArgs {
    fs::path package;
    long wait_pid = 0;
    fs::path root;
    fs::path package_dir;
};

std::string usage() {
    return "usage: " + std::string(updater_exe_name()) +
           " apply --package FILE --waitPid PID --root ROOT [--packageDir DIR] | install --package FILE [--root ROOT]"
           " | start [ARG...]";
}

// What could be read of the arguments after the command; `why` is set when they are not whole.
ApplyArgs parse_args(const std::vector<std::string>& args, std::string& why) {
    ApplyArgs a;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view k = args[i];
        if (i + 1 >= args.size()) {
            if (why.empty()) why = "option " + std::string(k) + " needs a value";
            break;
        }
        const std::string& v = args[++i];
        if (k == "--package") a.package = path_from_utf8(v);
        else if (k == "--waitPid") a.wait_pid = std::strtol(v.c_str(), nullptr, 10);
        else if (k == "--root") a.root = path_from_utf8(v);
        else if (k == "--packageDir") a.package_dir = path_from_utf8(v);
        else if (why.empty()) why = "unknown option " + std::string(k);
    }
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
        next_ = os::path_join(a_.root, NEXT_DIR);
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
        // What a run that was cut short left: "current" back first, then the rest removed.
        for (const auto& line : recover_current(a_.root)) log(line);
        if (auto old = read_app_manifest(os::path_join(current_, APP_MANIFEST_FILE))) old_ = *old;
        const auto r = install();
        if (!r) {
            log("failed: " + r.error());
            if (in_use_) {
                in_use_cleanup(r.error());
            } else {
                fail_cleanup(r.error());
            }
            return 1;
        }
        return 0;
    }

    // A failure before the install began: the launcher that ended to make way for this run is
    // started again from "current", as it is.
    void bring_back() {
        if (!wait_for_launcher()) return;
        start_current();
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
        for (const auto& dir : {staging_, next_}) {
            fs::remove_all(dir, ec);
            if (ec) return fail("remove " + os::path_display(dir) + ": " + ec.message());
        }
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
        if (auto why = sys::launcher_not_runnable(exe)) {
            return fail("package " + os::path_display(a_.package) + " refused: its launcher " + app.exe +
                        " is not one this system runs (" + *why + ")");
        }
        if (auto s = sys::sync_path(staging_); !s) return fail("sync " + os::path_display(staging_) + ": " + s.error().to_string());
        // From here on the unpacked folder is complete: recover_current may make it "current".
        if (auto r = sys::rename_dir(staging_, next_); !r) {
            in_use_ = sys::is_in_use(r.error());
            return fail("rename " + os::path_display(staging_) + " to " + os::path_display(next_) + ": " + r.error().to_string());
        }
        if (auto s = sys::sync_path(a_.root); !s) return fail("sync " + os::path_display(a_.root) + ": " + s.error().to_string());
        cp_.pass();

        if (auto x = replace_current(a_.root, [this] { cp_.pass(); }, cp_.exchange); !x) {
            in_use_ = x.error().in_use;
            return fail(std::move(x.error().text));
        }
        replaced_ = true;
        log("installed version " + app.version + " in " + os::path_display(current_));
        cp_.pass();
        finish(app.exe);
        return {};
    }

    // "current" holds the new version: its launcher is started, and what the update left is
    // removed.
    void finish(const std::string& exe) {
        start_launcher(os::path_join(current_, path_from_utf8(exe)));
        cp_.pass();
        // The previous launcher and the applied package are no longer needed.
        for (const auto& line : recover_current(a_.root)) log(line);
        cp_.pass();
        (void)os::file_remove(a_.package);
        (void)os::file_remove(with_suffix(a_.package, PACKAGE_SUM_SUFFIX));
        (void)os::file_remove(with_suffix(a_.package, PACKAGE_IN_USE_SUFFIX));
        (void)sys::sync_path(os::path_parent(a_.package).value_or(a_.root));
        cp_.pass();
        log("done");
    }

    // The launcher that "current" holds now, as its sq.version names it.
    void start_current(const std::vector<std::string>& args = {}) {
        auto app = read_app_manifest(os::path_join(current_, APP_MANIFEST_FILE));
        if (!app) {
            log("cannot start the launcher again: " + app.error());
            return;
        }
        if (!app->exe.empty()) start_launcher(os::path_join(current_, path_from_utf8(app->exe)), args);
    }

    // In the installation's root, never in a folder that an update renames: Windows holds a
    // process's working directory open, and the game keeps the launcher's.
    void start_launcher(const fs::path& exe, const std::vector<std::string>& args = {}) {
        auto pid = sys::spawn_detached(exe, args, a_.root);
        if (pid) {
            log("started " + os::path_display(exe) + " as pid " + std::to_string(*pid));
        } else {
            log("start " + os::path_display(exe) + ": " + pid.error().to_string());
        }
    }

    // How many starts in a row, this one included, had the replacement refused as in use.
    int in_use_count() {
        const fs::path record = with_suffix(a_.package, PACKAGE_IN_USE_SUFFIX);
        int before = 0;
        if (auto text = os::read_to_string(record)) {
            const auto nl = text->find('\n');
            if (nl != std::string::npos && sum_ && std::string_view(*text).substr(0, nl) == sum_->sha256) {
                before = static_cast<int>(std::strtol(text->c_str() + nl + 1, nullptr, 10));
            }
        }
        return std::max(before, 0) + 1;
    }

    // Another program held "current" (or the unpacked folder), which says nothing of the package:
    // the installation is put back as it was and the package stays for the next start, unless this
    // was the last of IN_USE_ATTEMPTS such starts in a row. The launcher started again is told so,
    // so that it does not hand the package over again at once.
    void in_use_cleanup(const std::string& reason) {
        for (const auto& line : recover_current(a_.root)) log(line);
        // Recovery takes a complete current.next when it finds no "current": the update then went
        // through after all.
        auto now = read_app_manifest(os::path_join(current_, APP_MANIFEST_FILE));
        if (now && sum_ && now->version == sum_->version && (!old_ || old_->version != now->version)) {
            log("installed version " + now->version + " in " + os::path_display(current_));
            finish(now->exe);
            return;
        }
        const int count = in_use_count();
        const fs::path record = with_suffix(a_.package, PACKAGE_IN_USE_SUFFIX);
        if (count >= IN_USE_ATTEMPTS || !sum_) {
            (void)os::file_remove(record);
            fail_cleanup(reason + " (refused as in use at " + std::to_string(count) + " starts in a row)");
            return;
        }
        (void)os::write_file(record, sum_->sha256 + "\n" + std::to_string(count) + "\n");
        log("the package stays for the next start (refused as in use at " + std::to_string(count) + " of " +
            std::to_string(IN_USE_ATTEMPTS) + " starts)");
        start_current({std::string(DEFERRED_ARG)});
    }

    // "current" was not replaced (or a replacement cut short is put right first): note the package
    // as failed with the reason (so that it is neither offered nor tried again, and this failure is
    // reported once), drop its bytes and bring the launcher back.
    void fail_cleanup(std::string reason) {
        for (const auto& line : recover_current(a_.root)) log(line);
        if (sum_) {
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            const fs::path marker = with_suffix(a_.package, PACKAGE_FAILED_SUFFIX);
            (void)os::write_file(marker, sum_->sha256 + "\n" + reason + "\n");
            (void)os::file_remove(with_suffix(marker, FAILURE_NOTED_SUFFIX));
        }
        (void)os::file_remove(a_.package);
        (void)os::file_remove(with_suffix(a_.package, PACKAGE_SUM_SUFFIX));
        (void)os::file_remove(with_suffix(a_.package, PACKAGE_IN_USE_SUFFIX));
        if (!replaced_) start_current();
    }

    ApplyArgs a_;
    fs::path current_;
    fs::path staging_;
    fs::path next_;
    std::optional<AppManifest> old_;
    std::optional<PackageSum> sum_;
    bool replaced_ = false;
    bool in_use_ = false;  // the failure was a rename refused as in use
    Checkpoints cp_;
};

// "start [ARG...]": how the installation is started. Mends a replacement that was cut short, then
// starts the launcher that "current" holds with the arguments.
int start_main(const std::vector<std::string>& launcher_args) {
    auto self = os::current_exe();
    const auto root = self ? os::path_parent(*self) : std::nullopt;
    if (!root) return 1;
    {
        // Waits for a running updater: it ends within its own limits, and "current" is whole then.
        auto lock = sys::lock_file(os::path_join(*root, UPDATER_LOCK_FILE));
        if (!lock) {
            append_log(*root, "start: lock " + std::string(UPDATER_LOCK_FILE) + ": " + lock.error().to_string());
            return 1;
        }
        for (const auto& line : recover_current(*root)) append_log(*root, "start: " + line);
    }
    const fs::path current = os::path_join(*root, CURRENT_DIR);
    auto app = read_app_manifest(os::path_join(current, APP_MANIFEST_FILE));
    if (!app || app->exe.empty()) {
        append_log(*root, "start: " + (app ? "sq.version names no launcher" : app.error()));
        return 1;
    }
    const fs::path exe = os::path_join(current, path_from_utf8(app->exe));
    // In the root, as the updater starts it: a working directory in "current" would keep the next
    // update from renaming it.
    if (auto pid = sys::spawn_detached(exe, launcher_args, *root); !pid) {
        append_log(*root, "start " + os::path_display(exe) + ": " + pid.error().to_string());
        return 1;
    }
    return 0;
}

// "install --package FILE [--root ROOT]": lays out an installation (the installer's step) with this
// updater in it; ROOT defaults to the launcher's install folder. Prints the launcher's path.
int install_main(const std::vector<std::string>& args) {
    std::string why;
    auto a = parse_args(args, why);
    if (why.empty() && a.package.empty()) why = "--package is required";
    if (!why.empty()) {
        std::fprintf(stderr, "%s\n%s\n", why.c_str(), usage().c_str());
        return 2;
    }
    if (a.root.empty()) {
        auto data = os::known_folder_local_app_data();
        if (!data) {
            std::fprintf(stderr, "no install folder: %s\n", data.error().to_string().c_str());
            return 1;
        }
        a.root = os::path_join(*data, "Dovra");
    }
    auto self = os::current_exe();
    if (!self) {
        std::fprintf(stderr, "cannot find the updater's own path: %s\n", self.error().to_string().c_str());
        return 1;
    }
    auto exe = install_from_package(a.package, a.root, *self, true);
    if (!exe) {
        append_log(a.root, "install failed: " + exe.error());
        std::fprintf(stderr, "%s\n", exe.error().c_str());
        return 1;
    }
    append_log(a.root, "installed " + os::path_display(*exe));
    std::printf("%s\n", path_to_utf8(*exe).c_str());
    return 0;
}

}  // namespace

int updatenix_main(const std::vector<std::string>& argv) {
    const std::string command = argv.size() >= 2 ? argv[1] : std::string();
    const std::vector<std::string> rest(argv.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(argv.size())),
                                        argv.end());
    if (command == "start") return start_main(rest);
    if (command == "install") return install_main(rest);
    std::string why;
    // Without the command the options are still read: a root among them gets the log line.
    auto args = parse_args(command == "apply" ? rest : std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()), why);
    if (command != "apply") why = usage();
    if (why.empty() && (args.package.empty() || args.root.empty())) why = "--package and --root are required";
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
