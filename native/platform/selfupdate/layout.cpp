// Replacing "current", mending a replacement that was cut short, and laying out an installation.
//
// The commit of an update must leave, at every moment, an installation whose launcher starts and
// runs one complete version. The updater unpacks into current.staging (never used as it is),
// syncs it and renames it to current.next: from then on current.next is complete. Then:
//
//   - Linux: one renameat2 exchange of current.next and current. "current" always names one
//     complete folder; the previous one is left at current.next and removed.
//   - Windows (no such call) and file systems without the exchange: current -> current.old, then
//     current.next -> current. Between the two renames there is no "current". Everything that
//     starts the installation or looks at "current" (the updater, "UPDATER start", which is how the
//     installation is started, and the launcher's start-up hook) first takes the updater's lock and
//     runs recover_current, which renames current.next (complete) or else current.old back to
//     "current". So after a kill at any moment the next start runs either the previous version or
//     the new one, each whole, and a package that was not applied is applied at the next start.
#include <system_error>

#include "os/files.hpp"
#include "os/paths.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/system.hpp"

namespace dovra::platform::selfupdate {

namespace {

bool exists_unfollowed(const fs::path& p) { return static_cast<bool>(os::file_symlink_metadata(p)); }

std::string step_error(std::string_view what, const fs::path& a, const fs::path& b, const IoError& e) {
    return std::string(what) + " " + os::path_display(a) + " to " + os::path_display(b) + ": " + e.to_string();
}

}  // namespace

Result<void, ReplaceError> replace_current(const fs::path& root, const std::function<void()>& between, bool try_exchange) {
    const fs::path current = os::path_join(root, CURRENT_DIR);
    const fs::path next = os::path_join(root, NEXT_DIR);
    const fs::path old = os::path_join(root, OLD_DIR);
    const auto step = [&] {
        (void)sys::sync_path(root);
        if (between) between();
    };
    const auto refused = [](std::string_view what, const fs::path& a, const fs::path& b, const IoError& e) {
        return ReplaceError{step_error(what, a, b, e), sys::is_in_use(e)};
    };
    if (try_exchange) {
        auto x = sys::exchange_paths(next, current);
        if (x) {
            step();
            return {};
        }
        if (x.error().kind() != IoKind::unsupported) return fail(refused("exchange", next, current, x.error()));
    }
    // A current.old of an earlier run is gone by now (recover_current); one left anyway would make
    // the first rename fail, before anything changed.
    if (auto r = sys::rename_dir(current, old); !r) return fail(refused("rename", current, old, r.error()));
    step();
    if (auto r = sys::rename_dir(next, current); !r) {
        // Put the previous one back; should that fail too, recover_current does it.
        (void)sys::rename_dir(old, current);
        return fail(refused("rename", next, current, r.error()));
    }
    step();
    return {};
}

std::vector<std::string> recover_current(const fs::path& root) {
    std::vector<std::string> done;
    const fs::path current = os::path_join(root, CURRENT_DIR);
    if (!exists_unfollowed(current)) {
        for (auto from : {NEXT_DIR, OLD_DIR}) {
            const fs::path p = os::path_join(root, from);
            if (!exists_unfollowed(p)) continue;
            if (auto r = sys::rename_dir(p, current); !r) {
                done.push_back("recover: " + step_error("rename", p, current, r.error()));
                continue;
            }
            (void)sys::sync_path(root);
            done.push_back("recover: " + std::string(from) + " made current again");
            break;
        }
    }
    // Without a "current" nothing beside it is removed: it may be all there is.
    if (!exists_unfollowed(current)) return done;
    for (auto left : {STAGING_DIR, NEXT_DIR, OLD_DIR}) {
        const fs::path p = os::path_join(root, left);
        if (!exists_unfollowed(p)) continue;
        std::error_code ec;
        fs::remove_all(p, ec);
        done.push_back(ec ? "remove " + os::path_display(p) + ": " + ec.message() : "removed the leftover " + os::path_display(p));
    }
    return done;
}

Result<fs::path, std::string> install_from_package(const fs::path& package, const fs::path& root, const fs::path& updater,
                                                   bool runnable_here) {
    const fs::path current = os::path_join(root, CURRENT_DIR);
    if (exists_unfollowed(current)) return fail(os::path_display(current) + " exists already");
    if (auto c = os::create_dir_all(os::path_join(root, PACKAGES_DIR)); !c) {
        return fail("create directory " + os::path_display(os::path_join(root, PACKAGES_DIR)) + ": " + c.error().to_string());
    }
    const fs::path staging = os::path_join(root, STAGING_DIR);
    std::error_code ec;
    fs::remove_all(staging, ec);
    // Whatever refuses the package after this point takes its half-made folder with it.
    auto refuse = [&](std::string why) -> Result<fs::path, std::string> {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail(std::move(why));
    };
    if (auto x = extract_package(package, staging); !x) return refuse(std::move(x).error());
    auto app = read_app_manifest(os::path_join(staging, APP_MANIFEST_FILE));
    if (!app) return refuse(std::move(app).error());
    const fs::path exe = os::path_join(staging, app->exe);
    if (auto meta = os::file_symlink_metadata(exe); app->exe.empty() || !meta || !meta->is_file) {
        return refuse("the package holds no launcher " + app->exe);
    }
    if (auto why = runnable_here ? sys::launcher_not_runnable(exe) : std::nullopt) {
        return refuse("package " + os::path_display(package) + " refused: its launcher " + app->exe +
                      " is not one this system runs (" + *why + ")");
    }
    const fs::path target_updater = os::path_join(root, updater_exe_name());
    // An updater run from the root it lays out is there already.
    if (!fs::equivalent(updater, target_updater, ec)) {
        ec.clear();
        fs::copy_file(updater, target_updater, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return refuse("copy " + os::path_display(updater) + " to " + os::path_display(target_updater) + ": " + ec.message());
    if (auto r = sys::rename_dir(staging, current); !r) return refuse(step_error("rename", staging, current, r.error()));
    (void)sys::sync_path(root);
    return os::path_join(current, app->exe);
}

}  // namespace dovra::platform::selfupdate
