// launcher pack | install: publishing a launcher build as a self-update package, and laying out
// an installation from one (what the installer does).
#include <cstdio>
#include <filesystem>
#include <string>

#include "commands.hpp"
#include "common.hpp"
#include "json/writer.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/paths.hpp"
#include "selfupdate/selfupdate.hpp"

namespace dovra::tool {
namespace {

namespace fs = std::filesystem;
namespace su = platform::selfupdate;
namespace os = platform::os;

// launcher_pack reads an existing feed with parse_release_feed and rewrites the whole feed with
// this function. The keys written here must therefore be the ones that parser reads back, or
// earlier assets would be lost on the next pack. The text ends with a newline.
std::string feed_json(const su::ReleaseFeed& feed) {
    platform::json::Writer w(true);
    w.begin_object().key("Assets").begin_array();
    for (const auto& a : feed.assets) {
        w.begin_object()
            .field("PackageId", a.package_id)
            .field("Version", a.version)
            .field("Type", a.type)
            .field("FileName", a.file_name)
            .field("SHA1", a.sha1)
            .field("SHA256", a.sha256)
            .field("Size", a.size)
            .field("NotesMarkdown", a.notes_markdown)
            .field("NotesHtml", a.notes_html)
            .end_object();
    }
    w.end_array().end_object();
    return std::move(w).take() + "\n";
}

constexpr std::string_view kWindowsLauncher = "dovra-launcher.exe";
constexpr std::string_view kLinuxLauncher = "dovra-launcher";
// The Windows launcher loads it from beside itself; without it the launcher shows no window.
constexpr std::string_view kWebView2Loader = "WebView2Loader.dll";

// A Windows build's launcher is an ".exe"; any other is a Linux build's.
std::string_view system_of(std::string_view exe) {
    // Takes the last four characters, or the whole name if it is shorter, and lowercases only
    // ASCII letters. So "Launcher.EXE" gives windows, while "exe" or "run" gives linux.
    std::string ext(exe.substr(exe.size() >= 4 ? exe.size() - 4 : 0));
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".exe" ? "windows" : "linux";
}

// Any value other than "windows" is titled Linux, matching the two results of system_of.
std::string_view system_title(std::string_view system) { return system == "windows" ? "Windows" : "Linux"; }

// A missing path or a failed metadata read counts as not a file, the same as a folder.
bool is_file(const fs::path& p) {
    auto meta = os::file_metadata(p);
    return meta && meta->is_file;
}

}  // namespace

int launcher_pack(const Args& args) {
    if (auto bad = args.unexpected({"from", "version", "out", "channel", "id", "exe", "notes"})) return usage_error(*bad);
    const std::string* from = args.get("from");
    const std::string* version = args.get("version");
    const std::string* out = args.get("out");
    if (!from || !version || !out) return usage_error("launcher pack needs --from DIR --version V --out DIR");
    // The version must parse as a semantic version before any folder is looked at.
    if (!su::parse_semver(*version)) return fail_with("not a version: " + *version);
    const std::string *id = args.get("id"), *channel = args.get("channel"), *exe = args.get("exe");
    const fs::path from_dir = su::path_from_utf8(*from);
    su::AppManifest app;
    app.id = id ? *id : "dovra-launcher";
    app.version = *version;
    // The launcher in the folder says which system the build is for, and so its channel.
    if (exe) {
        app.exe = *exe;
    } else {
        const bool has_windows = is_file(from_dir / su::path_from_utf8(kWindowsLauncher));
        const bool has_linux = is_file(from_dir / su::path_from_utf8(kLinuxLauncher));
        // When both launchers are present, only --channel windows or --channel linux can choose
        // between them. A studio channel name gives no hint, so the command fails here.
        if (has_windows && has_linux && !(channel && (*channel == "windows" || *channel == "linux"))) {
            return fail_with(*from + " holds both " + std::string(kWindowsLauncher) + " and " + std::string(kLinuxLauncher) +
                             ": give --channel windows or --channel linux, or --exe NAME");
        }
        // Here channel is non-null and names a system, as the check above guarantees.
        if (has_windows && has_linux) {
            app.exe = std::string(*channel == "windows" ? kWindowsLauncher : kLinuxLauncher);
        } else if (has_windows || has_linux) {
            app.exe = std::string(has_windows ? kWindowsLauncher : kLinuxLauncher);
        } else {
            return fail_with("no launcher in " + *from + ": neither " + std::string(kWindowsLauncher) + " (Windows) nor " +
                             std::string(kLinuxLauncher) + " (Linux)");
        }
    }
    // When --exe is given, the system comes from its extension alone. For example, --exe App.EXE
    // marks a Windows build.
    const std::string_view system = system_of(app.exe);
    // A channel named after a system takes only that system's builds; any other name is the
    // studio's own.
    if (channel && (*channel == "windows" || *channel == "linux") && *channel != system) {
        // For example, --channel linux with dovra-launcher.exe fails here, while a channel such as
        // beta accepts either build.
        return fail_with("--channel " + *channel + " does not match the launcher " + app.exe + " in " + *from + ": a " +
                         std::string(system_title(system)) + " build, for the channel " + std::string(system));
    }
    // Without --channel, the system name becomes the channel, so a plain Windows pack goes into
    // releases.windows.json.
    app.channel = channel ? *channel : std::string(system);
    // All three values become parts of file names, in the source folder or the output folder, so
    // each must be a plain name.
    if (!su::is_plain_file_name(app.exe) || !su::is_plain_file_name(app.id) || !su::is_plain_file_name(app.channel)) {
        return fail_with("--id, --exe and --channel must be plain names");
    }
    const fs::path out_dir = su::path_from_utf8(*out);
    // This check is needed again because --exe skips the search above.
    if (!is_file(from_dir / su::path_from_utf8(app.exe))) return fail_with("no launcher " + app.exe + " in " + *from);
    if (system == "windows" && !is_file(from_dir / su::path_from_utf8(kWebView2Loader))) {
        return fail_with("no " + std::string(kWebView2Loader) + " beside " + app.exe + " in " + *from +
                         ": the Windows launcher cannot show its window without it");
    }
    // The output folder is created only after every check on the input has passed.
    if (auto c = os::create_dir_all(out_dir); !c) return fail_with("create directory " + *out + ": " + c.error().to_string());

    su::ReleaseAsset asset;
    asset.package_id = app.id;
    asset.version = app.version;
    asset.type = "Full";
    // The channels share one feed folder: each channel's package has a name of its own.
    asset.file_name = app.id + "-" + app.version + "-" + app.channel + "-full.tar.zst";
    // --notes, when given, becomes the asset's markdown notes. The HTML notes are left as the
    // asset default.
    if (const std::string* notes = args.get("notes")) asset.notes_markdown = *notes;
    // For example, id dovra-launcher, version 1.2.0 and channel windows give the name
    // dovra-launcher-1.2.0-windows-full.tar.zst.
    const fs::path package = out_dir / su::path_from_utf8(asset.file_name);
    if (auto p = su::create_package(from_dir, app, package); !p) return fail_with(p.error());
    // The size and both digests are taken from the package as written, not from the source folder.
    auto digest = su::digest_file(package);
    if (!digest) return fail_with("read " + os::path_display(package) + ": " + digest.error().to_string());
    asset.size = digest->size;
    asset.sha256 = digest->sha256;
    asset.sha1 = digest->sha1;

    const fs::path feed_file = out_dir / su::path_from_utf8("releases." + app.channel + ".json");
    su::ReleaseFeed feed;
    // A feed that cannot be read starts empty. A feed that reads but fails to parse stops the
    // command, leaving it unchanged beside the package already written.
    if (auto text = os::read_to_string(feed_file)) {
        auto parsed = su::parse_release_feed(*text);
        if (!parsed) return fail_with(os::path_display(feed_file) + ": " + parsed.error().detail);
        feed = std::move(parsed).value();
    }
    // An earlier asset with the same id, version and type is dropped. Packing a version again
    // therefore leaves one entry for it, now at the end.
    std::erase_if(feed.assets, [&](const su::ReleaseAsset& a) {
        return a.package_id == asset.package_id && a.version == asset.version && a.type == asset.type;
    });
    feed.assets.push_back(asset);
    // The complete feed is written to a .tmp name beside the feed and then renamed over it, rather
    // than rewritten in place.
    const fs::path tmp = with_suffix(feed_file, ".tmp");
    if (auto w = os::write_file(tmp, feed_json(feed)); !w) return fail_with("write " + os::path_display(tmp) + ": " + w.error().to_string());
    if (auto r = os::file_rename(tmp, feed_file); !r) {
        return fail_with("rename " + os::path_display(feed_file) + ": " + r.error().to_string());
    }
    // On success, only the package path is printed, in UTF-8.
    std::printf("%s\n", su::path_to_utf8(package).c_str());
    return 0;
}

int launcher_install(const Args& args) {
    if (auto bad = args.unexpected({"package", "root", "updater"})) return usage_error(*bad);
    const std::string* package = args.get("package");
    const std::string* root = args.get("root");
    if (!package || !root) return usage_error("launcher install needs --package FILE --root DIR");
    fs::path updater;
    // --updater names the updater directly. Otherwise the updater is looked for beside this
    // executable, under the name su::updater_exe_name gives.
    if (const std::string* u = args.get("updater")) {
        updater = su::path_from_utf8(*u);
    } else {
        auto self = os::current_exe();
        if (!self) return fail_with("cannot find dovra-tool's own folder: " + self.error().to_string());
        updater = os::path_join(self->parent_path(), su::path_from_utf8(su::updater_exe_name()));
    }
    auto exe = su::install_from_package(su::path_from_utf8(*package), su::path_from_utf8(*root), updater);
    if (!exe) return fail_with(exe.error());
    // The path that install_from_package returns is the only output on success.
    std::printf("%s\n", su::path_to_utf8(*exe).c_str());
    return 0;
}

}  // namespace dovra::tool
