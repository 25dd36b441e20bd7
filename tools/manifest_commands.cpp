// manifest validate | plan | build

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.hpp"
#include "common.hpp"
#include "crypto/sha256.hpp"
#include "json/writer.hpp"
#include "manifest/json_io.hpp"
#include "manifest/rules.hpp"
#include "os/files.hpp"
#include "os/paths.hpp"
#include "selfupdate/selfupdate.hpp"
#include "updater/manifest_body.hpp"
#include "updater/plan.hpp"

namespace dovra::tool {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
using manifest::Manifest;
using manifest::ManifestFile;

// The manifest in FILE, read and checked exactly as the launcher reads a fetched body.
Result<Manifest, std::string> load_manifest(const std::string& file) {
    // A file gets the same byte cap as a fetched body. An oversize file gets the launcher's own
    // too-large error text rather than an I/O message.
    auto body = read_file_limited(os::path_from_utf8(file), updater::MANIFEST_BODY_LIMIT);
    if (!body) {
        if (std::holds_alternative<FileTooLarge>(body.error())) return fail(chain_text(updater::manifest_body_too_large()));
        return fail("read " + file + ": " + std::get<IoError>(body.error()).to_string());
    }
    // The text is handed to manifest_from_body as raw bytes, so the file is accepted or refused
    // exactly as a server response would be.
    auto m = updater::manifest_from_body(std::as_bytes(std::span(body->data(), body->size())));
    if (!m) return fail(chain_text(m.error()));
    return std::move(m).value();
}

std::uint64_t total_bytes(const Manifest& m) {
    std::uint64_t total = 0;
    // The base and patch lists are summed together, so the total covers both sets of files.
    for (const auto* set : {&m.base.files, &m.patch.files}) {
        for (const auto& f : *set) total += f.size_bytes;  // validate_manifest refused an overflow
    }
    return total;
}

}  // namespace

int manifest_validate(const Args& args) {
    // Exactly one positional FILE is required. Because the known list is empty, any option at all
    // is unexpected.
    if (args.positional.size() != 1) return usage_error("manifest validate FILE");
    if (auto bad = args.unexpected({})) return usage_error("unknown option " + *bad);
    auto m = load_manifest(args.positional[0]);
    if (!m) return fail_with(m.error());
    // from_base is printed as the manifest holds it. manifest_build writes "none" there when no
    // patch is given.
    std::printf("ok version=%s base_version=%s from_base=%s base_files=%zu patch_files=%zu total_bytes=%llu\n",
                m->version.c_str(), m->base_version.c_str(), m->patch.from_base.c_str(), m->base.files.size(),
                m->patch.files.size(), static_cast<unsigned long long>(total_bytes(*m)));
    return 0;
}

int manifest_plan(const Args& args) {
    if (args.positional.size() != 1) return usage_error("manifest plan FILE --cdn-base URL [--local VERSION_JSON]");
    if (auto bad = args.unexpected({"cdn-base", "local"})) return usage_error("unknown option " + *bad);
    const std::string* base_arg = args.get("cdn-base");
    if (!base_arg) return usage_error("manifest plan needs --cdn-base URL");
    auto base = read_cdn_base(*base_arg);
    // A bad --cdn-base is a usage error with exit code 2, and it is checked before the manifest is
    // read.
    if (!base) return usage_error(base.error());

    auto m = load_manifest(args.positional[0]);
    if (!m) return fail_with(m.error());

    // As in the launcher: a missing or unreadable version.json means no local record.
    std::optional<manifest::LocalVersion> local;
    if (const std::string* local_path = args.get("local")) {
        // A local version.json gets the same cap as a manifest. An oversize or unparseable file
        // also leaves local empty without any error message.
        if (auto text = read_file_limited(os::path_from_utf8(*local_path), updater::MANIFEST_BODY_LIMIT)) {
            if (auto v = manifest::parse_local_version(*text)) local = std::move(v).value();
        }
    }
    // The case is taken before m is moved into the planner, because plan_downloads_with_base takes
    // the manifest by value.
    const auto which = updater::plan_case(local, *m);
    auto plan = updater::plan_downloads_with_base(*base, local, std::move(m).value());
    std::printf("case=%.*s version=%s base_version=%s rows=%zu\n", int(updater::plan_case_name(which).size()),
                updater::plan_case_name(which).data(), plan.version.c_str(), plan.base_version.c_str(),
                plan.files.size());
    // After the header line come tab-separated rows, one per download: URL, manifest path, size
    // and lower-level SHA-256 as the plan holds it.
    for (const auto& row : plan.files) {
        std::printf("%s\t%s\t%llu\t%s\n", row.url.c_str(), row.file.path.c_str(),
                    static_cast<unsigned long long>(row.file.size_bytes), row.file.sha256.c_str());
    }
    return 0;
}

namespace {

// Describes one file to publish: its path relative to the set's folder, and where it lies on disk.
struct SourceFile {
    std::string rel;  // '/'-separated, as the manifest writes it
    fs::path path;
};

// Every regular file below dir, sorted by path. Links and special files are refused: the server
// tree must hold exactly the bytes that were hashed.
Result<std::vector<SourceFile>, std::string> collect_files(const fs::path& dir, const std::string& option) {
    std::error_code ec;
    const std::string shown = os::path_display(dir);
    // With an error code, is_directory returns false on failure, so a missing folder and an
    // unreadable one both report "not a folder".
    if (!fs::is_directory(dir, ec)) return fail(option + " " + shown + ": not a folder");
    std::vector<SourceFile> out;
    // directory_options::none keeps the walk from descending through directory links. Such a link
    // is then met below as a link and refused.
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    if (ec) return fail(option + " " + shown + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(option + " " + shown + ": " + ec.message());
        // symlink_status is used rather than status, so a link is seen as a link and not as its
        // target.
        const auto status = it->symlink_status(ec);
        if (ec) return fail(os::path_display(it->path()) + ": " + ec.message());
        // Folders add no entry, so an empty folder leaves nothing in the published tree.
        if (fs::is_directory(status)) continue;
        // The relative path is checked by the manifest's own path rule. A name the launcher would
        // refuse therefore stops the build before anything is copied.
        std::string rel = platform::selfupdate::path_to_generic_utf8(it->path().lexically_relative(dir));
        if (fs::is_symlink(status)) return fail(os::path_display(it->path()) + ": links are not published; copy the file");
        if (!fs::is_regular_file(status)) return fail(os::path_display(it->path()) + ": not a regular file");
        if (auto msg = manifest::validate_manifest_path(rel)) return fail(rel + ": " + std::string(*msg));
        out.push_back({std::move(rel), it->path()});
    }
    // Sorting by the '/'-separated text gives a fixed order whatever order the walk yields. Two
    // builds of the same folder then list their files identically.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
    return out;
}

// Copies src to dst (through a temporary name beside it) while hashing: one read of every byte.
Result<ManifestFile, std::string> publish_file(const SourceFile& src, const fs::path& dst) {
    std::error_code ec;
    // Parent folders are created first, for nested paths such as data/a/b.pak.
    fs::create_directories(dst.parent_path(), ec);
    if (ec) return fail("create " + os::path_display(dst.parent_path()) + ": " + ec.message());
    auto in = os::file_open_read(src.path);
    if (!in) return fail("open " + os::path_display(src.path) + ": " + in.error().to_string());
    // The copy goes to a .dovra_tmp name beside dst, and dst appears only through the rename after
    // the last byte is written.
    const fs::path tmp = with_suffix(dst, ".dovra_tmp");
    auto out = os::file_create(tmp);
    if (!out) return fail("create " + os::path_display(tmp) + ": " + out.error().to_string());

    platform::crypto::Sha256State sha;
    // A 1 MiB heap buffer is used. Each chunk is hashed and written before the next read, so the
    // source is read once.
    std::vector<char> buf(1 << 20);
    std::uint64_t size = 0;
    for (;;) {
        auto n = in->read(std::span<char>(buf));
        if (!n) return fail("read " + os::path_display(src.path) + ": " + n.error().to_string());
        if (*n == 0) break;
        sha.update(std::string_view(buf.data(), *n));
        if (auto w = out->write_all(std::string_view(buf.data(), *n)); !w) {
            return fail("write " + os::path_display(tmp) + ": " + w.error().to_string());
        }
        size += *n;
    }
    out->close();
    fs::rename(tmp, dst, ec);
    if (ec) return fail("rename " + os::path_display(tmp) + ": " + ec.message());
    // The digest covers exactly the bytes written, in lower-case hex, and the size is counted from
    // the same reads.
    const auto digest = sha.finish();
    return ManifestFile{src.rel, platform::crypto::to_hex_lower(digest), size};
}

void write_file_list(platform::json::Writer& w, const std::vector<ManifestFile>& files) {
    w.key("files").begin_array();
    for (const auto& f : files) {
        w.begin_object().field("path", f.path).field("sha256", f.sha256).field("size_bytes", f.size_bytes).end_object();
    }
    w.end_array();
}

// Writes version, base_version, a base object with its files, and a patch object with from_base
// and its files. The patch object is written even when it has no files.
std::string serialize_manifest(const Manifest& m) {
    platform::json::Writer w(true);
    w.begin_object().field("version", m.version).field("base_version", m.base_version);
    w.key("base").begin_object();
    write_file_list(w, m.base.files);
    w.end_object();
    w.key("patch").begin_object().field("from_base", m.patch.from_base);
    write_file_list(w, m.patch.files);
    w.end_object();
    w.end_object();
    std::string out = std::move(w).take();
    out.push_back('\n');
    return out;
}

// Publishes a folder's files under dest in sorted order and stops at the first failure. Files
// already copied stay where they are.
Result<std::vector<ManifestFile>, std::string> publish_set(const fs::path& dir, const std::string& option,
                                                           const fs::path& dest) {
    auto files = collect_files(dir, option);
    if (!files) return fail(std::move(files).error());
    std::vector<ManifestFile> out;
    out.reserve(files->size());
    for (const auto& f : *files) {
        auto entry = publish_file(f, os::path_join(dest, os::path_from_utf8(f.rel)));
        if (!entry) return fail(std::move(entry).error());
        out.push_back(std::move(entry).value());
    }
    return out;
}

}  // namespace

int manifest_build(const Args& args) {
    if (!args.positional.empty()) return usage_error("manifest build takes options only");
    if (auto bad = args.unexpected({"version", "base-version", "base", "patch", "from-base", "out"})) {
        return usage_error("unknown option " + *bad);
    }
    const std::string *version = args.get("version"), *base_version = args.get("base-version"),
                      *base_dir = args.get("base"), *patch_dir = args.get("patch"),
                      *from_base = args.get("from-base"), *out = args.get("out");
    if (!version || !base_version || !base_dir || !out) {
        return usage_error("manifest build needs --version, --base-version, --base and --out");
    }
    // --patch and --from-base must be given together or not at all, since a patch set is tied to
    // the base it applies to.
    if (bool(patch_dir) != bool(from_base)) return usage_error("--patch and --from-base go together");
    if (!manifest::is_release_version(*version)) return fail_with("--version " + *version + ": " + std::string(manifest::INVALID_RELEASE_VERSION));
    if (!manifest::is_release_version(*base_version)) {
        return fail_with("--base-version " + *base_version + ": " + std::string(manifest::INVALID_RELEASE_VERSION));
    }
    // --from-base is checked only when given. Without it, the manifest records "none".
    if (from_base && !manifest::is_patch_base(*from_base)) {
        return fail_with("--from-base " + *from_base + ": " + std::string(manifest::INVALID_PATCH_BASE));
    }

    // The tree always goes under OUT/client/windows. Base files land in base/<base-version>/ and
    // patch files in patch/<version>/, keeping their relative paths.
    const fs::path root = os::path_from_utf8(*out) / "client" / "windows";
    Manifest m;
    m.version = *version;
    m.base_version = *base_version;
    m.patch.from_base = from_base ? *from_base : "none";
    auto base_files = publish_set(os::path_from_utf8(*base_dir), "--base", root / "base" / os::path_from_utf8(*base_version));
    if (!base_files) return fail_with(base_files.error());
    m.base.files = std::move(base_files).value();
    if (patch_dir) {
        auto patch_files = publish_set(os::path_from_utf8(*patch_dir), "--patch", root / "patch" / os::path_from_utf8(*version));
        if (!patch_files) return fail_with(patch_files.error());
        m.patch.files = std::move(patch_files).value();
    }
    // The manifest is validated only after every file is copied. A refusal here leaves the copied
    // files in place but writes no manifest.json.
    if (auto valid = manifest::validate_manifest(m); !valid) return fail_with(valid.error());

    // The manifest goes in last, by a rename, so a server never offers files it does not hold yet.
    const std::string text = serialize_manifest(m);
    const fs::path tmp = root / "manifest.json.dovra_tmp";
    if (auto w = os::write_file(tmp, text); !w) return fail_with("write " + os::path_display(tmp) + ": " + w.error().to_string());
    std::error_code ec;
    fs::rename(tmp, root / "manifest.json", ec);
    if (ec) return fail_with("rename " + os::path_display(tmp) + ": " + ec.message());
    // This summary line has the same fields as the line manifest validate prints, with "built" in
    // place of "ok".
    std::printf("built version=%s base_version=%s from_base=%s base_files=%zu patch_files=%zu total_bytes=%llu\n",
                m.version.c_str(), m.base_version.c_str(), m.patch.from_base.c_str(), m.base.files.size(),
                m.patch.files.size(), static_cast<unsigned long long>(total_bytes(m)));
    return 0;
}

}  // namespace dovra::tool
