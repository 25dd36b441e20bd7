// Locating the installation, reading the feed, downloading a package and handing it to the
// updater.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "config/build_config.hpp"
#include "crypto/sha256.hpp"
#include "crypto/uuid.hpp"
#include "http/http.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/paths.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/system.hpp"

namespace dovra::platform::selfupdate {

namespace {

SelfUpdateError not_installed(std::string detail) {
    return SelfUpdateError{SelfUpdateErrorKind::not_installed, std::move(detail)};
}

SelfUpdateError io_error(std::string context, const IoError& e) {
    return SelfUpdateError{SelfUpdateErrorKind::io, context + ": " + e.to_string()};
}

}  // namespace

// The executable must sit directly in a folder named "current" (compared by
// os::path_component_equal). That folder's parent is the root, which must hold the updater, while
// "current" must hold the app manifest. For example, <root>/current/dovra-launcher gives root
// <root> and packages <root>/PACKAGES_DIR.
SuResult<Installation> locate_installation(const fs::path& exe) {
    const auto folder = os::path_parent(exe);
    if (!folder || folder->empty() || !os::path_component_equal(folder->filename(), fs::path(CURRENT_DIR))) {
        return fail(not_installed("auto-locate failed: the running executable " + os::path_display(exe) +
                                  " does not lie in a folder named current"));
    }
    const auto root = os::path_parent(*folder);
    if (!root || root->empty()) {
        return fail(not_installed("auto-locate failed: the folder " + os::path_display(*folder) + " has no parent"));
    }
    Installation inst;
    inst.root = *root;
    inst.current = *folder;
    inst.packages = os::path_join(*root, PACKAGES_DIR);
    inst.updater = os::path_join(*root, updater_exe_name());
    auto meta = os::file_metadata(inst.updater);
    if (!meta || !meta->is_file) {
        return fail(not_installed(std::string(updater_exe_name()) + " does not exist at the expected path " +
                                  os::path_display(inst.updater)));
    }
    const fs::path manifest = os::path_join(*folder, APP_MANIFEST_FILE);
    if (!os::file_metadata(manifest)) {
        return fail(not_installed("Manifest file " + std::string(APP_MANIFEST_FILE) +
                                  " does not exist at the expected path " + os::path_display(manifest)));
    }
    auto app = read_app_manifest(manifest);
    // A manifest that exists but can't be read or parsed is also reported as not_installed.
    if (!app) return fail(not_installed(app.error()));
    inst.app = std::move(app).value();
    return inst;
}

SuResult<SelfUpdater> update_manager_new(std::string feed_url, UpdateOptions options) {
    fs::path exe;
    // An explicit exe_path replaces the lookup of the running executable.
    if (options.exe_path) {
        exe = *options.exe_path;
    } else {
        auto own = os::current_exe();
        if (!own) return fail(not_installed("auto-locate failed: the running executable is unknown: " + own.error().to_string()));
        exe = std::move(own).value();
    }
    auto inst = locate_installation(exe);
    if (!inst) return fail(std::move(inst).error());
    return SelfUpdater{std::move(feed_url), std::move(inst).value(), std::move(options)};
}

namespace {

// Kept in the installation so that the server sees one id per installation; made on first use.
std::string staging_id(const Installation& inst) {
    // The id file is trimmed of trailing newlines, CRs and spaces, and then accepted only at 36
    // characters, the length of a hyphenated UUID. Anything else gets a fresh v4 UUID.
    const fs::path file = os::path_join(inst.packages, STAGING_ID_FILE);
    if (auto text = os::read_to_string(file)) {
        std::string id = *text;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
        if (id.size() == 36) return id;
    }
    std::string id = crypto::uuid_to_hyphenated(crypto::uuid_new_v4());
    // Best effort: without it this check still goes on with the new id.
    if (os::create_dir_all(inst.packages)) (void)os::write_file(file, id);
    return id;
}

// Each check and download builds its own client, with the connect and read timeouts from the
// options.
Result<http::HttpClient, SelfUpdateError> make_client(const SelfUpdater& m) {
    auto client = http::http_client_build(
        http::http_client_builder().connect_timeout(m.options.connect_timeout).read_timeout(m.options.read_timeout));
    if (!client) {
        return fail(SelfUpdateError{SelfUpdateErrorKind::network, "HTTP client: " + client.error().to_string()});
    }
    return std::move(client).value();
}

SelfUpdateError network_error(std::string_view what, const std::string& url, const HttpError& e) {
    return SelfUpdateError{SelfUpdateErrorKind::network,
                           std::string(what) + " " + url + " failed: " + e.to_string()};
}

// 4 MiB is 4194304 bytes. The test runs after each append, so a body may pass the limit by up to
// one chunk before it is refused.
constexpr std::uint64_t kFeedLimit = 4 * 1024 * 1024;

fs::path package_path(const SelfUpdater& m, const ReleaseAsset& a) { return os::path_join(m.install.packages, a.file_name); }

// Appends the text to the last component as it stands, unlike replace_extension, so the package's
// own extension is kept.
fs::path with_suffix(fs::path p, std::string_view suffix) {
    p += std::string(suffix);
    return p;
}

fs::path failure_marker(const fs::path& package) { return with_suffix(package, PACKAGE_FAILED_SUFFIX); }

// The updater's reason when this very package (by its digest) failed to apply here before.
std::optional<std::string> failure_of(const fs::path& package, const ReleaseAsset& a) {
    // The marker's first line is a digest and the rest is the reason. A marker whose digest
    // differs belongs to another package with the same file name and is ignored.
    auto text = os::read_to_string(failure_marker(package));
    if (!text) return std::nullopt;
    const auto nl = text->find('\n');
    if (std::string_view(*text).substr(0, nl) != a.sha256) return std::nullopt;
    std::string reason = nl == std::string::npos ? std::string() : text->substr(nl + 1);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    // A marker with no reason text points to the log instead.
    if (reason.empty()) reason = "see " + std::string(UPDATER_LOG_FILE);
    return reason;
}

// Whoever writes into "packages" or hands a package over holds it; see DOWNLOAD_LOCK_FILE.
fs::path download_lock_path(const Installation& inst) { return os::path_join(inst.root, DOWNLOAD_LOCK_FILE); }

// Set by the start-up hook when the updater started this process after the replacement was
// refused as in use (DEFERRED_ARG): this start has had its try.
std::atomic<bool> g_deferred_start{false};

// Whether this package (by its digest) was refused as in use by the updater's last try.
bool refused_in_use(const fs::path& package, std::string_view sha256) {
    // Only the first line, the digest, is compared.
    auto text = os::read_to_string(with_suffix(package, PACKAGE_IN_USE_SUFFIX));
    return text && std::string_view(*text).substr(0, text->find('\n')) == sha256;
}

}  // namespace

// Sends the channel, version, app id and installation id in the feed URL. It reads the body in
// chunks under kFeedLimit, then lets pick_update skip each release the predicate marks. Releases
// with a failure marker are also returned in held_back.
SuResult<SelfUpdateCheck> update_manager_check(SelfUpdater& m) {
    const auto& app = m.install.app;
    const std::string url = release_feed_url(m.feed_url, app.channel, app.version, app.id, staging_id(m.install));
    auto client = make_client(m);
    if (!client) return fail(std::move(client).error());
    auto resp = http::http_send_blocking(http::http_get(*client, url));
    if (!resp) return fail(network_error("release feed", url, resp.error()));
    auto ok = http::response_error_for_status(std::move(*resp));
    if (!ok) return fail(network_error("release feed", url, ok.error()));
    std::string body;
    for (;;) {
        auto chunk = http::response_body_next_chunk_blocking(*ok);
        if (!chunk) return fail(network_error("release feed", url, chunk.error()));
        // An empty optional chunk marks the end of the body; an error is reported before that.
        if (!*chunk) break;
        body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
        if (body.size() > kFeedLimit) {
            return fail(SelfUpdateError{SelfUpdateErrorKind::feed, "release feed " + url + " is larger than 4 MiB"});
        }
    }
    auto feed = parse_release_feed(body);
    if (!feed) return fail(std::move(feed).error());
    std::vector<HeldBackRelease> held_back;
    // Returning true makes pick_update pass over that release.
    auto check = pick_update(*feed, app.id, app.version, [&](const ReleaseAsset& a) {
        auto reason = failure_of(package_path(m, a), a);
        if (reason) held_back.push_back({a, std::move(*reason)});
        // Not held back, only not offered again by the start that the refusal restarted: the
        // page would hand it over at once and be refused again.
        return reason.has_value() || (g_deferred_start && refused_in_use(package_path(m, a), a.sha256));
    });
    check.held_back = std::move(held_back);
    return check;
}

// The "noted" file is created atomically, so each held-back release is returned by exactly one
// call, across processes too, until pending_package removes the markers.
std::vector<HeldBackRelease> take_unreported_failures(SelfUpdater& m, const SelfUpdateCheck& check) {
    std::vector<HeldBackRelease> out;
    for (const auto& h : check.held_back) {
        const fs::path noted = with_suffix(failure_marker(package_path(m, h.release)), FAILURE_NOTED_SUFFIX);
        if (sys::create_new_file(noted)) out.push_back(h);
    }
    return out;
}

namespace {

// A package that the updater could not apply once is not tried again: it would fail the same way
// at every start.
SuResult<void> refuse_failed(const fs::path& package, const ReleaseAsset& a) {
    // Refusal depends on failure_of, so a marker with another digest does not block this release.
    if (failure_of(package, a)) {
        return fail(SelfUpdateError{SelfUpdateErrorKind::package, "package " + os::path_display(package) + " version " +
                                                                      a.version + " failed to apply before (see " +
                                                                      std::string(UPDATER_LOG_FILE) + ")"});
    }
    return {};
}

// Both size and SHA-256 must match the feed; a file that can't be read fails.
bool verified(const fs::path& file, const ReleaseAsset& a) {
    auto d = digest_file(file);
    return d && d->size == a.size && d->sha256 == a.sha256;
}

}  // namespace

// Runs under the download lock. It reuses an existing verified package, or else streams into a
// partial file, checks size and digest, syncs, renames into place and then writes the sum file.
// Because the sum is written last, a sum file always describes a package that was verified.
SuResult<fs::path> update_manager_download(SelfUpdater& m, const AvailableLauncherUpdate& update) {
    const ReleaseAsset& a = update.release;
    // The feed was checked when it was read; the name is tested again where it becomes a path.
    if (!is_plain_file_name(a.file_name)) {
        return fail(SelfUpdateError{SelfUpdateErrorKind::feed, "release feed is invalid: FileName is not a plain file name"});
    }
    if (auto c = os::create_dir_all(m.install.packages); !c) {
        return fail(io_error("create directory " + os::path_display(m.install.packages), c.error()));
    }
    // Waits for another download (of this process or another) to end: the partial file has one
    // writer, and a package the other one verified is then used as it is.
    const fs::path lock_path = download_lock_path(m.install);
    auto lock = sys::lock_file(lock_path);
    if (!lock) return fail(io_error("lock " + os::path_display(lock_path), lock.error()));
    const fs::path target = package_path(m, a);
    if (auto r = refuse_failed(target, a); !r) return fail(std::move(r).error());
    const fs::path sum_file = with_suffix(target, PACKAGE_SUM_SUFFIX);
    const PackageSum sum{a.version, a.size, a.sha256};
    if (os::file_metadata(target)) {
        // A package already present that passes the check was finished by an earlier or concurrent
        // download and is used without fetching.
        if (verified(target, a)) {
            if (auto w = write_package_sum(sum_file, sum); !w) return fail(io_error("write " + os::path_display(sum_file), w.error()));
            return target;
        }
        (void)os::file_remove(target);
    }
    (void)os::file_remove(sum_file);

    std::string url = m.feed_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/" + a.file_name;
    const fs::path partial = with_suffix(target, PACKAGE_PARTIAL_SUFFIX);
    auto client = make_client(m);
    if (!client) return fail(std::move(client).error());
    // Every failure inside returns early, and the partial file is then deleted at the caller's
    // check below.
    auto result = [&]() -> SuResult<void> {
        auto file = os::file_create(partial);
        if (!file) return fail(io_error("create file " + os::path_display(partial), file.error()));
        auto resp = http::http_send_blocking(http::http_get(*client, url));
        if (!resp) return fail(network_error("package", url, resp.error()));
        auto ok = http::response_error_for_status(std::move(*resp));
        if (!ok) return fail(network_error("package", url, ok.error()));
        crypto::Sha256State sha;
        std::uint64_t got = 0;
        for (;;) {
            auto chunk = http::response_body_next_chunk_blocking(*ok);
            if (!chunk) return fail(network_error("package", url, chunk.error()));
            if (!*chunk) break;
            got += (*chunk)->size();
            // The size is checked per chunk, so an oversized response stops as soon as it passes
            // the listed size, without reading the rest.
            if (got > a.size) {
                return fail(SelfUpdateError{SelfUpdateErrorKind::package, "package " + a.file_name + " is larger than the " +
                                                                              std::to_string(a.size) + " bytes the feed lists"});
            }
            sha.update((*chunk)->bytes());
            if (auto w = file->write_all((*chunk)->bytes()); !w) return fail(io_error("write " + os::path_display(partial), w.error()));
        }
        if (got != a.size) {
            return fail(SelfUpdateError{SelfUpdateErrorKind::package, "package " + a.file_name + " has " + std::to_string(got) +
                                                                          " bytes, the feed lists " + std::to_string(a.size)});
        }
        const auto digest = sha.finish();
        const std::string hex = crypto::to_hex_lower(digest);
        if (hex != a.sha256) {
            return fail(SelfUpdateError{SelfUpdateErrorKind::package,
                                        "package " + a.file_name + " SHA256 mismatch: expected " + a.sha256 + ", got " + hex});
        }
        // The data is synced before the rename, so the name `target` never refers to a file whose
        // contents are not on disk.
        if (auto s = file->sync_all(); !s) return fail(io_error("sync " + os::path_display(partial), s.error()));
        return {};
    }();
    if (!result) {
        (void)os::file_remove(partial);
        return fail(std::move(result).error());
    }
    if (auto r = os::file_rename(partial, target); !r) {
        (void)os::file_remove(partial);
        return fail(io_error("rename download to " + os::path_display(target), r.error()));
    }
    if (auto w = write_package_sum(sum_file, sum); !w) return fail(io_error("write " + os::path_display(sum_file), w.error()));
    (void)sys::sync_path(m.install.packages);
    return target;
}

namespace {

// Starts the updater detached, in the root folder, with the package, the root, the packages folder
// and this process's id as --waitPid.
SuResult<void> start_updater(const Installation& inst, const fs::path& package) {
    std::vector<std::string> args{"apply",        "--package",  path_to_utf8(package),        "--waitPid",
                                  std::to_string(sys::current_pid()), "--root", path_to_utf8(inst.root),
                                  "--packageDir", path_to_utf8(inst.packages)};
    auto pid = sys::spawn_detached(inst.updater, args, inst.root);
    if (!pid) {
        return fail(SelfUpdateError{SelfUpdateErrorKind::apply,
                                    "start " + os::path_display(inst.updater) + ": " + pid.error().to_string()});
    }
    return {};
}

}  // namespace

// Hands over only a package whose sum file matches the release's size and digest, which only
// update_manager_download writes. Then it ends this process through exit_process or exit_now.
SuResult<void> apply_updates_and_restart(SelfUpdater& m, const AvailableLauncherUpdate& update) {
    // Held until the process ends: a download that waits for it never starts a second updater.
    const fs::path lock_path = download_lock_path(m.install);
    auto lock = sys::lock_file(lock_path);
    if (!lock) return fail(io_error("lock " + os::path_display(lock_path), lock.error()));
    const fs::path package = package_path(m, update.release);
    // A package that failed before is refused here too, not only at download time.
    if (auto r = refuse_failed(package, update.release); !r) return r;
    auto sum = read_package_sum(with_suffix(package, PACKAGE_SUM_SUFFIX));
    if (!sum || sum->sha256 != update.release.sha256 || sum->size != update.release.size) {
        return fail(SelfUpdateError{SelfUpdateErrorKind::package,
                                    "package " + os::path_display(package) + " has not been downloaded and verified"});
    }
    if (auto s = start_updater(m.install, package); !s) return s;
    if (m.options.exit_process) {
        // When exit_process returns, this function returns success; the caller must not keep
        // running the launcher.
        m.options.exit_process(0);
        return {};
    }
    // exit_now calls _exit, so the lock is not released by a destructor; it ends with the process.
    sys::exit_now(0);
}

// ---------------------------------------------------------------------------------------------
// The start-up hook

SelfUpdateStartupHook update_app_hook_new(int argc, char** argv, UpdateOptions options) {
    SelfUpdateStartupHook hook;
    // argv[0] is skipped, so args holds only real arguments.
    for (int i = 1; i < argc; ++i) hook.args.emplace_back(argv[i]);
    hook.options = std::move(options);
    return hook;
}

namespace {

void end_process(const UpdateOptions& options) {
    if (options.exit_process) return options.exit_process(0);
    sys::exit_now(0);
}

// What an interrupted update left: folders beside "current" and partial downloads. Only while no
// updater works here (it holds its lock for its whole run), and the partial files only while no
// download runs (`packages_free`: this start holds the download lock).
void clean_leftovers(const Installation& inst, bool packages_free) {
    // A non-blocking try: if an updater holds its lock, nothing is touched, not even "current".
    auto lock = sys::try_lock_file(os::path_join(inst.root, UPDATER_LOCK_FILE));
    if (!lock) return;
    for (const auto& line : recover_current(inst.root)) append_log(inst.root, "start-up: " + line);
    if (!packages_free) return;
    std::error_code ec;
    // A missing packages folder sets ec, and the loop does nothing.
    for (auto it = fs::directory_iterator(inst.packages, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        // Files ending in ".tmp" are removed along with partial downloads.
        if (name.ends_with(PACKAGE_PARTIAL_SUFFIX) || name.ends_with(".tmp")) (void)os::file_remove(it->path());
    }
}

// The newest verified package newer than the installed version; older ones are removed.
std::optional<fs::path> pending_package(const Installation& inst) {
    // Sum files are collected first, so files are removed only after the folder has been listed. A
    // sum whose version can't be read or is not newer, or an installed version that can't be
    // parsed, removes the package and all its marker files.
    const auto installed = parse_semver(inst.app.version);
    std::optional<fs::path> best;
    std::optional<SemVer> best_v;
    std::error_code ec;
    std::vector<fs::path> sums;
    for (auto it = fs::directory_iterator(inst.packages, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (path_to_utf8(it->path().filename()).ends_with(PACKAGE_SUM_SUFFIX)) sums.push_back(it->path());
    }
    for (const auto& sum_file : sums) {
        auto sum = read_package_sum(sum_file);
        fs::path package = sum_file;
        package.replace_extension();
        const auto v = sum ? parse_semver(sum->version) : std::nullopt;
        if (!v || !installed || compare_semver(*v, *installed) <= 0) {
            (void)os::file_remove(package);
            (void)os::file_remove(sum_file);
            (void)os::file_remove(failure_marker(package));
            (void)os::file_remove(with_suffix(failure_marker(package), FAILURE_NOTED_SUFFIX));
            (void)os::file_remove(with_suffix(package, PACKAGE_IN_USE_SUFFIX));
            continue;
        }
        // Packages with a failure marker are kept, so the marker still holds them back, but they
        // are never chosen.
        if (os::file_metadata(failure_marker(package))) continue;
        auto d = digest_file(package);
        // The digest is computed again here, so a package changed or cut short since its sum was
        // written is passed over.
        if (!d || d->size != sum->size || d->sha256 != sum->sha256) continue;
        // The highest version wins; with equal versions, the first one listed stays.
        if (!best || compare_semver(*v, *best_v) > 0) {
            best = package;
            best_v = v;
        }
    }
    return best;
}

}  // namespace

// Lifecycle arguments end the process at once. Otherwise it recovers "current" and clears
// leftovers, and, if apply_pending is set and the download lock was won, it hands the newest
// verified package to the updater and ends. The download lock stays held from cleanup through the
// handover.
void update_app_hook_run(SelfUpdateStartupHook& hook) {
    bool deferred = false;
    for (const auto& a : hook.args) {
        for (auto life : LIFECYCLE_ARGS) {
            // Any lifecycle argument ends the process before anything else, even when it is not
            // the first argument.
            if (a == life) return end_process(hook.options);
        }
        deferred = deferred || a == DEFERRED_ARG;
    }
    // update_manager_check reads this later to skip releases the updater last refused as in use.
    g_deferred_start = deferred;
    fs::path exe;
    if (hook.options.exe_path) {
        exe = *hook.options.exe_path;
    } else {
        auto own = os::current_exe();
        if (!own) return;
        exe = std::move(own).value();
    }
    // Not installed: nothing to do here; the commands explain it.
    auto inst = locate_installation(exe);
    if (!inst) return;
    sys::set_app_identity(inst->app);
    // Not to be had while another process downloads or hands over a package: its files stay, and
    // the package it fetched is its own to hand over.
    auto packages_lock = sys::try_lock_file(download_lock_path(*inst));
    clean_leftovers(*inst, static_cast<bool>(packages_lock));
    // With apply_pending off, the hook only recovers and cleans.
    if (!hook.apply_pending || !packages_lock) return;
    auto package = pending_package(*inst);
    if (!package) return;
    // A start launched after an in-use refusal does not hand over again at once, which would
    // likely be refused the same way.
    if (deferred) {
        append_log(inst->root, "start-up: the downloaded " + os::path_display(*package) +
                                   " waits for a later start (the last try found the installation in use)");
        return;
    }
    // This start is a second one that the single-instance guard ends in a moment; the running
    // launcher holds "current", so the updater would be refused.
    const std::string identifier =
        hook.options.instance_identifier.empty() ? std::string(config::APP_IDENTIFIER) : hook.options.instance_identifier;
    if (sys::launcher_instance_running(identifier)) {
        append_log(inst->root, "start-up: another launcher runs; the downloaded " + os::path_display(*package) +
                                   " waits for a later start");
        return;
    }
    append_log(inst->root, "start-up: applying the downloaded " + os::path_display(*package));
    if (auto s = start_updater(*inst, *package); !s) {
        append_log(inst->root, "start-up: " + s.error().detail);
        return;
    }
    // The process ends only after the updater was started; if starting failed, the launcher keeps
    // running its current version.
    end_process(hook.options);
}

}  // namespace dovra::platform::selfupdate
