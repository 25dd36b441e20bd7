// launcher pack | install: publishing a launcher build as a self-update package, and laying out
// an installation from one (what the installer does).
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.hpp"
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

}  // namespace

int launcher_pack(const Args& args) {
    if (auto bad = args.unexpected({"from", "version", "out", "channel", "id", "exe", "notes"})) return usage_error(*bad);
    const std::string* from = args.get("from");
    const std::string* version = args.get("version");
    const std::string* out = args.get("out");
    if (!from || !version || !out) return usage_error("launcher pack needs --from DIR --version V --out DIR");
    if (!su::parse_semver(*version)) return fail_with("not a version: " + *version);
    su::AppManifest app;
    app.id = args.get("id") ? *args.get("id") : "dovra-launcher";
    app.version = *version;
    app.channel = args.get("channel") ? *args.get("channel") : std::string(su::default_channel());
    app.exe = args.get("exe") ? *args.get("exe") : "dovra-launcher";
    if (!su::is_plain_file_name(app.exe) || !su::is_plain_file_name(app.id) || !su::is_plain_file_name(app.channel)) {
        return fail_with("--id, --exe and --channel must be plain names");
    }
    auto exe_meta = os::file_metadata(fs::path(*from) / app.exe);
    if (!exe_meta || !exe_meta->is_file) return fail_with("no launcher " + app.exe + " in " + *from);
    if (auto c = os::create_dir_all(*out); !c) return fail_with("create directory " + *out + ": " + c.error().to_string());

    su::ReleaseAsset asset;
    asset.package_id = app.id;
    asset.version = app.version;
    asset.type = "Full";
    asset.file_name = app.id + "-" + app.version + "-full.tar.zst";
    if (const std::string* notes = args.get("notes")) asset.notes_markdown = *notes;
    const fs::path package = fs::path(*out) / asset.file_name;
    if (auto p = su::create_package(*from, app, package); !p) return fail_with(p.error());
    auto digest = su::digest_file(package);
    if (!digest) return fail_with("read " + package.string() + ": " + digest.error().to_string());
    asset.size = digest->size;
    asset.sha256 = digest->sha256;
    asset.sha1 = digest->sha1;

    const fs::path feed_file = fs::path(*out) / ("releases." + app.channel + ".json");
    su::ReleaseFeed feed;
    if (auto text = os::read_to_string(feed_file)) {
        auto parsed = su::parse_release_feed(*text);
        if (!parsed) return fail_with(feed_file.string() + ": " + parsed.error().detail);
        feed = std::move(parsed).value();
    }
    std::erase_if(feed.assets, [&](const su::ReleaseAsset& a) {
        return a.package_id == asset.package_id && a.version == asset.version && a.type == asset.type;
    });
    feed.assets.push_back(asset);
    fs::path tmp = feed_file;
    tmp += ".tmp";
    if (auto w = os::write_file(tmp, feed_json(feed)); !w) return fail_with("write " + tmp.string() + ": " + w.error().to_string());
    if (auto r = os::file_rename(tmp, feed_file); !r) return fail_with("rename " + feed_file.string() + ": " + r.error().to_string());
    std::printf("%s\n", package.string().c_str());
    return 0;
}

int launcher_install(const Args& args) {
    if (auto bad = args.unexpected({"package", "root", "updater"})) return usage_error(*bad);
    const std::string* package = args.get("package");
    const std::string* root_arg = args.get("root");
    if (!package || !root_arg) return usage_error("launcher install needs --package FILE --root DIR");
    const fs::path root = *root_arg;
    fs::path updater;
    if (const std::string* u = args.get("updater")) {
        updater = *u;
    } else {
        auto self = os::current_exe();
        if (!self) return fail_with("cannot find dovra-tool's own folder: " + self.error().to_string());
        updater = self->parent_path() / su::updater_exe_name();
    }
    const fs::path current = root / su::CURRENT_DIR;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(current, ec))) return fail_with(current.string() + " exists already");
    if (auto c = os::create_dir_all(root / su::PACKAGES_DIR); !c) return fail_with("create directory: " + c.error().to_string());
    const fs::path staging = root / su::STAGING_DIR;
    fs::remove_all(staging, ec);
    if (auto x = su::extract_package(*package, staging); !x) {
        fs::remove_all(staging, ec);
        return fail_with(x.error());
    }
    auto app = su::read_app_manifest(staging / su::APP_MANIFEST_FILE);
    if (!app) return fail_with(app.error());
    fs::rename(staging, current, ec);
    if (ec) return fail_with("rename to " + current.string() + ": " + ec.message());
    fs::copy_file(updater, root / su::updater_exe_name(), fs::copy_options::overwrite_existing, ec);
    if (ec) return fail_with("copy " + updater.string() + ": " + ec.message());
    std::printf("%s\n", (current / app->exe).string().c_str());
    return 0;
}

}  // namespace dovra::tool
