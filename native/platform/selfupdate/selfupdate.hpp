#pragma once
// The launcher's self-update framework. An installation is laid out under its root as
//
//   ROOT/UpdateNix        the updater (Update.exe on Windows), started to replace "current"
//   ROOT/current/         the running launcher and its application manifest sq.version
//   ROOT/packages/        downloaded packages, each with a ".sum" record of its size and digest
//
// The launcher side locates the installation from its own executable, reads the release feed,
// downloads and verifies a package and hands it to the updater, which puts the package's content
// in place of "current" once the launcher has ended (see replace_current). A package is an archive
// (tar + zstd) of the new "current", including its sq.version. The installation is started with
// "UPDATER start", which first mends a replacement that was cut short; where the system swaps two
// folders in one step (Linux) starting ROOT/current's launcher directly is as good.
//
// Everything here blocks (files, HTTP, processes): callers on the task runtime run it on the
// blocking pool. The HTTP client is itself blocking, so the feed and package requests are made
// directly on the calling thread; no task runtime is needed here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace dovra::platform::selfupdate {

namespace fs = std::filesystem;

inline constexpr std::string_view CURRENT_DIR = "current";
inline constexpr std::string_view PACKAGES_DIR = "packages";
inline constexpr std::string_view APP_MANIFEST_FILE = "sq.version";
// Where the updater unpacks a package: never used as it is, and removed when a run is cut short.
inline constexpr std::string_view STAGING_DIR = "current.staging";
// The unpacked package once it is complete and synced: the next "current".
inline constexpr std::string_view NEXT_DIR = "current.next";
// The previous "current" after a replacement by two renames, until it is removed.
inline constexpr std::string_view OLD_DIR = "current.old";
inline constexpr std::string_view UPDATER_LOG_FILE = "UpdateNix.log";
// Held by the updater for its whole run.
inline constexpr std::string_view UPDATER_LOCK_FILE = ".update.lock";
// Held by whoever writes into "packages" or hands a package to the updater: a download (for its
// whole run), the hand-over (until the process ends) and the start-up hook's clean-up. It keeps a
// second start from removing a running download's partial file and two downloads of one process
// from writing the same partial file.
inline constexpr std::string_view DOWNLOAD_LOCK_FILE = ".download.lock";
inline constexpr std::string_view STAGING_ID_FILE = ".staging-id";
inline constexpr std::string_view PACKAGE_SUM_SUFFIX = ".sum";
inline constexpr std::string_view PACKAGE_PARTIAL_SUFFIX = ".partial";
// NAME.failed: written by the updater when NAME failed to apply: its SHA-256, then the reason.
inline constexpr std::string_view PACKAGE_FAILED_SUFFIX = ".failed";
// NAME.failed.noted: made by the first check that reports that failure.
inline constexpr std::string_view FAILURE_NOTED_SUFFIX = ".noted";
// NAME.in-use: written by the updater when the replacement of "current" was refused because
// another program held it (a game started from it, a scanner): NAME's SHA-256, then how many
// starts in a row were refused so. The package stays for the next start; the last of
// IN_USE_ATTEMPTS such starts holds it back as failed.
inline constexpr std::string_view PACKAGE_IN_USE_SUFFIX = ".in-use";
inline constexpr int IN_USE_ATTEMPTS = 3;

// Platform backend: the updater's file name ("UpdateNix" on Linux, "Update.exe" on Windows), the
// launcher's default file name in "current", and the release channel a build reads when its
// sq.version names none.
std::string_view updater_exe_name();
std::string_view launcher_exe_name();
std::string_view default_channel();

// Platform backend: UTF-8 text to a path and back. On Windows the C++ library would read a narrow
// text in the ANSI code page, so every text that becomes a path goes through here.
fs::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const fs::path& path);
// With '/' between components, as archive entries name files.
std::string path_to_generic_utf8(const fs::path& path);

// ---------------------------------------------------------------------------------------------
// Errors

enum class SelfUpdateErrorKind {
    not_installed,  // the installation could not be located; detail says what is missing
    network,        // the feed or a package could not be fetched
    feed,           // the feed's content is unusable
    package,        // a package failed verification or extraction
    io,             // a local file step failed
    apply,          // the updater could not be started
};

struct SelfUpdateError {
    SelfUpdateErrorKind kind = SelfUpdateErrorKind::io;
    std::string detail;  // the display text
};

// The display text.
std::string update_error_to_string(const SelfUpdateError& e);

template <class T>
using SuResult = Result<T, SelfUpdateError>;

// ---------------------------------------------------------------------------------------------
// Versions: major.minor.patch with an optional prerelease ("-rc.1") and build metadata ("+abc",
// ignored when comparing). A leading "v" is accepted.

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers
};

std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0 or >0, by semantic-version precedence.
int compare_semver(const SemVer& a, const SemVer& b);

// ---------------------------------------------------------------------------------------------
// sq.version: {"id":"dovra-launcher","version":"1.0.1","channel":"linux","exe":"dovra-launcher"}

struct AppManifest {
    std::string id;
    std::string version;
    std::string channel;
    std::string exe;  // the launcher's file name inside "current"
};

Result<AppManifest, std::string> parse_app_manifest(std::string_view text);
std::string serialize_app_manifest(const AppManifest& m);
// Read; an unreadable or malformed file is an error naming the path.
Result<AppManifest, std::string> read_app_manifest(const fs::path& file);
// Written beside itself, synced, then renamed over the file.
Result<void, IoError> write_app_manifest(const fs::path& file, const AppManifest& m);

// ---------------------------------------------------------------------------------------------
// Locating the installation

struct Installation {
    fs::path root;
    fs::path current;
    fs::path packages;
    fs::path updater;
    AppManifest app;
};

// The installation around an executable that lies directly in ROOT/current. Fails with the
// not-installed kind naming what is missing ("auto-locate", the updater's name, "Manifest file").
SuResult<Installation> locate_installation(const fs::path& exe);

// ---------------------------------------------------------------------------------------------
// The release feed: releases.<channel>.json below the feed URL.

struct ReleaseAsset {
    std::string package_id;
    std::string version;
    std::string type;  // "Full" or "Delta"
    std::string file_name;
    std::string sha1;
    std::string sha256;  // lower-case hexadecimal
    std::uint64_t size = 0;
    std::string notes_markdown;
    std::string notes_html;
};

struct ReleaseFeed {
    std::vector<ReleaseAsset> assets;
};

// A single file name: not empty, no separator, no NUL, not "." or "..". Feed entries come from the
// network and name files in "packages".
bool is_plain_file_name(std::string_view name);

// {"Assets":[{...}]}; unknown keys skipped; a bad FileName, digest or size refuses the feed.
SuResult<ReleaseFeed> parse_release_feed(std::string_view body);

// feed_url + "/releases." + channel + ".json?localVersion=..&id=..&stagingId=..", values encoded.
std::string release_feed_url(std::string_view feed_url, std::string_view channel, std::string_view local_version,
                             std::string_view id, std::string_view staging_id);

struct AvailableLauncherUpdate {
    ReleaseAsset release;
    std::optional<ReleaseAsset> base_release;  // the installed release when the feed lists it
    std::vector<ReleaseAsset> deltas;          // listed, never applied: only full packages are
};

// A newer release that is not offered: its package failed to apply here before.
struct HeldBackRelease {
    ReleaseAsset release;
    std::string reason;  // the updater's, as it noted it
};

struct SelfUpdateCheck {
    enum class Kind { no_releases, none_newer, update_available };
    Kind kind = Kind::no_releases;
    std::optional<AvailableLauncherUpdate> update;  // set for update_available
    std::vector<HeldBackRelease> held_back;
};

// The newest full package of `id` newer than `installed` that `refused` does not hold back.
SelfUpdateCheck pick_update(const ReleaseFeed& feed, std::string_view id, std::string_view installed,
                            const std::function<bool(const ReleaseAsset&)>& refused = {});

// ---------------------------------------------------------------------------------------------
// The manager

struct UpdateOptions {
    // The running executable; none: the process's own (/proc/self/exe).
    std::optional<fs::path> exe_path;
    // Ends the process once the updater runs; none: exit code 0 at once.
    std::function<void(int)> exit_process;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds read_timeout{30000};
    // The application identifier whose single-instance guard the start-up hook looks for; empty:
    // the launcher's own.
    std::string instance_identifier;
};

struct SelfUpdater {
    std::string feed_url;
    Installation install;
    UpdateOptions options;
};

SuResult<SelfUpdater> update_manager_new(std::string feed_url, UpdateOptions options = {});
// Releases whose package failed to apply here are left out (listed in held_back), so that the
// answer never offers what the download and the apply would refuse; so is, in a start given
// DEFERRED_ARG, one whose package the updater's last try found the installation in use for.
SuResult<SelfUpdateCheck> update_manager_check(SelfUpdater& manager);
// The held-back releases of the check whose failure no earlier call has taken, now marked as
// taken: each failure is reported once, however often the check runs.
std::vector<HeldBackRelease> take_unreported_failures(SelfUpdater& manager, const SelfUpdateCheck& check);
// The package in "packages", verified (size and SHA-256) against the feed; a verified file that is
// there already is not fetched again. Returns its path.
SuResult<fs::path> update_manager_download(SelfUpdater& manager, const AvailableLauncherUpdate& update);
// Starts the updater on the downloaded package and ends the process; returns only on failure (or
// when the exit callback of the options returns).
SuResult<void> apply_updates_and_restart(SelfUpdater& manager, const AvailableLauncherUpdate& update);

// ---------------------------------------------------------------------------------------------
// Packages

// What the download records beside a verified package.
struct PackageSum {
    std::string version;
    std::uint64_t size = 0;
    std::string sha256;
};

Result<PackageSum, std::string> read_package_sum(const fs::path& file);
Result<void, IoError> write_package_sum(const fs::path& file, const PackageSum& sum);

struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;
    std::string sha1;
};

Result<FileDigest, IoError> digest_file(const fs::path& file);

// Writes a package of the folder's files and folders with `app` as its sq.version (one in the
// folder is replaced). Links in the folder are refused.
Result<void, std::string> create_package(const fs::path& folder, const AppManifest& app, const fs::path& out);

// Unpacks into `dest` (which must not exist). Refuses anything but a zstd-compressed tar archive,
// absolute entries, entries with a ".." component, hard and symbolic links and anything but files
// and folders. Keeps the execute bit and syncs every file and folder written. `after_entry` runs
// after each entry is written.
Result<void, std::string> extract_package(const fs::path& archive, const fs::path& dest,
                                          const std::function<void()>& after_entry = {});

// ---------------------------------------------------------------------------------------------
// Replacing "current"

// Why "current" was not replaced. `in_use`: a rename was refused because another program holds
// the folder or a file in it (sys::is_in_use), no fault of the package.
struct ReplaceError {
    std::string text;
    bool in_use = false;
};

// Puts the complete, synced folder ROOT/current.next in place of ROOT/current. Where the system
// swaps two folders in one step, that step is the whole commit (the previous content is then at
// current.next). Elsewhere (Windows, or a file system without the swap) it takes two renames:
// current to current.old, then current.next to current, with the folder synced after each. A kill
// between the two leaves no "current"; recover_current puts the complete one back. `between` runs
// after each step (the updater's test seam); `try_exchange` false skips the one-step swap.
Result<void, ReplaceError> replace_current(const fs::path& root, const std::function<void()>& between = {},
                                           bool try_exchange = true);

// Run first by the updater, "UPDATER start" and the start-up hook, while holding the updater's
// lock: without a "current", puts current.next (complete) or else current.old back in its place;
// then removes what is left beside "current" (staging, next, old). Returns a line per thing done.
std::vector<std::string> recover_current(const fs::path& root);

// Lays out an installation under root from a package (what the installer does): root/current with
// the package's content, root/packages, and the updater copied from `updater` to
// root/UPDATER. An existing "current" is refused, and with `runnable_here` a launcher that this
// system cannot start (sys::launcher_not_runnable). Returns the launcher's path.
Result<fs::path, std::string> install_from_package(const fs::path& package, const fs::path& root,
                                                   const fs::path& updater, bool runnable_here = false);

// ---------------------------------------------------------------------------------------------
// The start-up hook

struct SelfUpdateStartupHook {
    std::vector<std::string> args;
    UpdateOptions options;
    bool apply_pending = true;
};

// Lifecycle arguments of the framework's own form; a process started with one ends with 0. A first
// run after an install ("--updatenix-firstrun") is not one of them: it starts as usual.
inline constexpr std::string_view LIFECYCLE_ARGS[] = {"--updatenix-install", "--updatenix-updated",
                                                     "--updatenix-obsolete", "--updatenix-uninstall"};
// Given by the updater to the launcher it starts again after the replacement was refused as in
// use: this start has had its try, so neither the hook nor the commands hand that package over
// again (a later start does). Otherwise it starts as usual.
inline constexpr std::string_view DEFERRED_ARG = "--updatenix-deferred";

SelfUpdateStartupHook update_app_hook_new(int argc, char** argv, UpdateOptions options = {});
// Ends the process for a lifecycle argument, or to hand a verified package that waits in
// "packages" and is newer than the installed version to the updater; otherwise cleans what an
// interrupted update left and returns. While another process downloads or hands over a package
// (it holds DOWNLOAD_LOCK_FILE), "packages" is left alone. A package waits for a later start
// while another launcher runs (its single-instance guard is held) and in a start given
// DEFERRED_ARG. Failures are only logged. (Windows gives the process its taskbar identity here;
// Linux has no such thing.)
void update_app_hook_run(SelfUpdateStartupHook& hook);

// Appends one line to ROOT/UpdateNix.log; failures are dropped.
void append_log(const fs::path& root, std::string_view line);

}  // namespace dovra::platform::selfupdate
