// Packages: tar + zstd archives of a "current" folder, written and unpacked with libarchive, and
// the record of a verified download kept beside it.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <system_error>

#include "crypto/sha256.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "os/files.hpp"
#include "os/paths.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/system.hpp"

namespace dovra::platform::selfupdate {

namespace json = platform::json;

// ---------------------------------------------------------------------------------------------
// Digests

Result<FileDigest, IoError> digest_file(const fs::path& file) {
    auto f = os::file_open_read(file);
    if (!f) return fail(std::move(f).error());
    crypto::Sha256State sha256;
    sys::Sha1 sha1;
    // SHA-1 comes from the sys layer and can be unavailable. That is checked once, before any byte
    // is read, so a missing SHA-1 fails the whole digest rather than yielding a record with one
    // hash.
    if (!sha1.ok()) return fail(IoError::with_kind(IoKind::other, "SHA-1 is not available"));
    // One 1 MiB (1,048,576-byte) buffer is reused for every read, and both hashes are fed from the
    // same chunk, so the file is read only once.
    std::vector<std::byte> buf(1 << 20);
    FileDigest d;
    for (;;) {
        auto n = f->read(std::span<std::byte>(buf));
        if (!n) return fail(std::move(n).error());
        // A read returning zero bytes marks the end of the file. Any read error aborts the digest
        // with that error.
        if (*n == 0) break;
        sha256.update(std::span<const std::byte>(buf.data(), *n));
        sha1.update(std::span<const std::byte>(buf.data(), *n));
        // The size counts exactly the bytes hashed. For example, a 2.5 MiB file takes reads of
        // 1048576, 1048576 and 524288 bytes, then 0, giving size 2621440.
        d.size += *n;
    }
    auto digest = sha256.finish();
    // Lowercase hex, so a SHA-256 digest becomes 64 characters.
    d.sha256 = crypto::to_hex_lower(digest);
    d.sha1 = sha1.finish_hex();
    return d;
}

// ---------------------------------------------------------------------------------------------
// The ".sum" record

Result<PackageSum, std::string> read_package_sum(const fs::path& file) {
    auto text = os::read_to_string(file);
    if (!text) return fail("read " + os::path_display(file) + ": " + text.error().to_string());
    PackageSum s;
    // The callback below picks a field by its index in this array, so reordering these keys
    // changes which field each value lands in.
    static constexpr std::string_view keys[] = {"version", "size", "sha256"};
    auto r = json::from_str<PackageSum>(*text, [&](json::Reader& rd, PackageSum& out) {
        return json::read_record(rd, {"PackageSum", keys}, [&](json::Reader& fr, std::size_t i) -> json::JsonResult<void> {
            if (i == 0) return fr.read_string(out.version);
            if (i == 2) return fr.read_string(out.sha256);
            // Any index other than 0 and 2 is read as an unsigned 64-bit size, which with three
            // keys means index 1.
            auto v = fr.read_u64();
            if (!v) return fail(std::move(v).error());
            out.size = *v;
            return {};
        });
    });
    // Parse errors are prefixed with the displayed path, so the message names the file.
    if (!r) return fail(os::path_display(file) + ": " + r.error().to_string());
    return std::move(r).value();
}

Result<void, IoError> write_package_sum(const fs::path& file, const PackageSum& sum) {
    json::Writer w;
    w.begin_object().field("version", sum.version).field("size", sum.size).field("sha256", sum.sha256).end_object();
    fs::path tmp = file;
    tmp += ".tmp";
    {
        // The inner block ends the lifetime of f before the rename is attempted.
        auto f = os::file_create(tmp);
        if (!f) return fail(std::move(f).error());
        if (auto wr = f->write_all(w.str()); !wr) return wr;
        if (auto s = f->sync_all(); !s) return s;
    }
    return os::file_rename(tmp, file);
}

// ---------------------------------------------------------------------------------------------
// Writing a package

namespace {

// Owns one libarchive write handle for a scope, so every early return in create_package frees it.
struct ArchiveWrite {
    archive* a = archive_write_new();
    ~ArchiveWrite() {
        if (a) archive_write_free(a);
    }
};

// Same pattern for a read handle, freed on every return path of extract_package.
struct ArchiveRead {
    archive* a = archive_read_new();
    ~ArchiveRead() {
        if (a) archive_read_free(a);
    }
};

// Holds one entry header for write_entry and frees it when that call returns.
struct Entry {
    archive_entry* e = archive_entry_new();
    ~Entry() {
        if (e) archive_entry_free(e);
    }
};

std::string archive_text(archive* a) {
    // libarchive may have no message recorded, and a null pointer must not reach std::string.
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

// Archives are read and written through os::File, so that libarchive never turns a path into a
// file name itself (on Windows it would read a narrow one in the ANSI code page).
struct ArchiveFile {
    os::File file;
    // Chunk buffer for reads; its size is the most the read callback hands libarchive per call. It
    // stays empty when the file is only written.
    std::vector<std::byte> buf;
    // Set only by the read callback. extract_package checks it to tell a failing read apart from
    // bytes that are simply not a package.
    std::string error;
};

// libarchive read callback: it returns the byte count placed in buf, 0 at end of file, or -1 after
// recording the error both here and in the archive. The data pointer stays valid because buf lives
// in ArchiveFile.
la_ssize_t archive_file_read(archive* a, void* data, const void** out) {
    auto* f = static_cast<ArchiveFile*>(data);
    auto n = f->file.read(std::span<std::byte>(f->buf));
    if (!n) {
        f->error = n.error().to_string();
        archive_set_error(a, EIO, "%s", f->error.c_str());
        return -1;
    }
    *out = f->buf.data();
    return static_cast<la_ssize_t>(*n);
}

// libarchive write callback: either all bytes are written and their count returned, or -1 with the
// error set on the archive.
la_ssize_t archive_file_write(archive* a, void* data, const void* bytes, size_t size) {
    auto* f = static_cast<ArchiveFile*>(data);
    if (auto w = f->file.write_all(std::span<const std::byte>(static_cast<const std::byte*>(bytes), size)); !w) {
        archive_set_error(a, EIO, "%s", w.error().to_string().c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(size);
}

// Entry names are UTF-8 in the archive (pax headers) and in the program, whatever the locale.
constexpr const char* kUtf8Headers = "hdrcharset=UTF-8";

// The permission bits as libarchive's mode type holds them (16 bits on Windows).
using EntryMode = decltype(archive_entry_perm(nullptr));

// Writes one header and, for files, its bytes. archive_write_data may take fewer bytes than
// offered, so it loops. A result of zero or less counts as failure, leaving the message in the
// archive for archive_text.
bool write_entry(archive* a, const std::string& name, bool dir, EntryMode mode, std::string_view data) {
    Entry en;
    archive_entry_set_pathname_utf8(en.e, name.c_str());
    archive_entry_set_filetype(en.e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en.e, mode);
    archive_entry_set_size(en.e, dir ? 0 : static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a, en.e) != ARCHIVE_OK) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = archive_write_data(a, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Walks folder, refusing links and special files, collects relative paths, and sorts them. Sorting
// path-wise puts a folder before its contents, e.g. "bin" < "bin/x" < "lib", and makes the entry
// order the same on every run.
Result<void, std::string> create_package(const fs::path& folder, const AppManifest& app, const fs::path& out) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // symlink_status does not follow a link, so links are seen and refused here instead of
        // being packaged as their targets.
        const auto st = it->symlink_status(ec);
        if (ec) break;
        const auto rel = fs::relative(it->path(), folder, ec);
        if (ec) break;
        if (fs::is_symlink(st)) return fail("link in the launcher folder: " + os::path_display(it->path()));
        if (!fs::is_directory(st) && !fs::is_regular_file(st)) {
            return fail("neither file nor folder: " + os::path_display(it->path()));
        }
        // Only the manifest at the top of folder is skipped, because a freshly serialized one from
        // app is written first instead.
        if (rel == fs::path(APP_MANIFEST_FILE)) continue;
        entries.push_back(rel);
    }
    // Errors from iteration, status and relative all break out with ec set and are reported here.
    if (ec) return fail("read " + os::path_display(folder) + ": " + ec.message());
    std::sort(entries.begin(), entries.end());

    auto out_file = os::file_create(out);
    if (!out_file) return fail("create " + os::path_display(out) + ": " + out_file.error().to_string());
    // The buffer stays empty because this sink is only written through the write callback.
    ArchiveFile sink{std::move(out_file).value(), {}, {}};
    ArchiveWrite w;
    if (archive_write_set_format_pax_restricted(w.a) != ARCHIVE_OK || archive_write_add_filter_zstd(w.a) != ARCHIVE_OK ||
        archive_write_set_options(w.a, kUtf8Headers) != ARCHIVE_OK ||
        // No padding after the compressed stream: a reader would take the zeros for another frame.
        archive_write_set_bytes_in_last_block(w.a, 1) != ARCHIVE_OK ||
        archive_write_open(w.a, &sink, nullptr, archive_file_write, nullptr) != ARCHIVE_OK) {
        return fail("create " + os::path_display(out) + ": " + archive_text(w.a));
    }
    // The manifest is always the archive's first entry, with mode 0644.
    if (!write_entry(w.a, std::string(APP_MANIFEST_FILE), false, 0644, serialize_app_manifest(app))) {
        return fail("write " + os::path_display(out) + ": " + archive_text(w.a));
    }
    for (const auto& rel : entries) {
        const fs::path src = folder / rel;
        // is_directory follows links, but the walk has already refused every link.
        const bool dir = fs::is_directory(src);
        std::string data;
        // Folders always get 0755; files get 0755 or 0644 below.
        EntryMode mode = 0755;
        if (!dir) {
            auto text = os::file_open_read(src);
            if (!text) return fail("read " + os::path_display(src) + ": " + text.error().to_string());
            // Each file is read whole into memory before its entry is written, since the header
            // needs the exact size.
            std::vector<char> buf(1 << 20);
            for (;;) {
                auto n = text->read(std::span<char>(buf));
                if (!n) return fail("read " + os::path_display(src) + ": " + n.error().to_string());
                if (*n == 0) break;
                data.append(buf.data(), *n);
            }
            const auto perms = fs::status(src).permissions();
            // Only the owner-execute bit matters: with it the file is stored as 0755, without it
            // as 0644.
            mode = (perms & fs::perms::owner_exec) != fs::perms::none ? 0755 : 0644;
        }
        // Names go in generic form with '/' separators as UTF-8, whatever the platform.
        if (!write_entry(w.a, path_to_generic_utf8(rel), dir, mode, data)) {
            return fail("write " + os::path_display(out) + ": " + archive_text(w.a));
        }
    }
    // Closing flushes the zstd stream and the tar trailer through the write callback, so the sync
    // must come after it.
    if (archive_write_close(w.a) != ARCHIVE_OK) return fail("write " + os::path_display(out) + ": " + archive_text(w.a));
    if (auto s = sink.file.sync_all(); !s) return fail("sync " + os::path_display(out) + ": " + s.error().to_string());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Unpacking a package

namespace {

// The entry's relative path, or why it is refused.
Result<fs::path, std::string> safe_relative(std::string_view name) {
    // Splits the name on both '/' and '\\', drops empty and "." parts, and refuses anything that
    // could land outside the folder. For example, "a/./b\\c" gives a/b/c, while "a/../b" is
    // refused even though it would stay inside.
    if (name.empty()) return fail(std::string("an entry without a name"));
    if (name.find('\0') != std::string_view::npos) return fail(std::string("an entry name holding NUL"));
    if (name[0] == '/' || name[0] == '\\') return fail("an absolute entry " + std::string(name));
    // Refuses a drive prefix such as "C:".
    if (name.size() >= 2 && name[1] == ':') return fail("an absolute entry " + std::string(name));
    fs::path rel;
    std::size_t start = 0;
    // Using `start <= size` lets a trailing separator produce one final empty part. For "a/": part
    // "a" is taken, then "" is skipped, and start becomes 3, ending the loop.
    while (start <= name.size()) {
        auto end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const auto part = name.substr(start, end - start);
        if (part == "..") return fail("an entry that climbs out of the folder: " + std::string(name));
        // Windows reads "c:x" as a path on drive c and "a:b" as a stream of the file a.
        if (part.find(':') != std::string_view::npos) return fail("an absolute entry " + std::string(name));
        if (!part.empty() && part != ".") rel /= path_from_utf8(part);
        start = end + 1;
    }
    return rel;
}

}  // namespace

Result<void, std::string> extract_package(const fs::path& archive_path, const fs::path& dest,
                                          const std::function<void()>& after_entry) {
    auto in_file = os::file_open_read(archive_path);
    if (!in_file) return fail("open " + os::path_display(archive_path) + ": " + in_file.error().to_string());
    // Reads reach libarchive in 64 KiB chunks.
    ArchiveFile source{std::move(in_file).value(), std::vector<std::byte>(1 << 16), {}};
    ArchiveRead r;
    // A package is tar + zstd and nothing else: libarchive runs some other decompressors as
    // outside programs, and a package is no reason to start any.
    const std::string not_ours = "package refused: " + os::path_display(archive_path) + " is not a zstd-compressed tar archive";
    // Only the zstd filter and the tar format are enabled; any other compression or format fails
    // to open.
    if (archive_read_support_filter_zstd(r.a) != ARCHIVE_OK || archive_read_support_format_tar(r.a) != ARCHIVE_OK ||
        archive_read_set_options(r.a, kUtf8Headers) != ARCHIVE_OK) {
        return fail("open " + os::path_display(archive_path) + ": " + archive_text(r.a));
    }
    // When source.error is empty the file read fine, so the failure lies in the content.
    if (archive_read_open(r.a, &source, nullptr, archive_file_read, nullptr) != ARCHIVE_OK) {
        // Another compression reads as no tar archive at all.
        if (source.error.empty()) return fail(not_ours + ": " + archive_text(r.a));
        return fail("open " + os::path_display(archive_path) + ": " + archive_text(r.a));
    }
    // A plain uncompressed tar still opens with the tar format enabled, so the filter actually in
    // use is checked as well.
    if (archive_filter_count(r.a) < 1 || archive_filter_code(r.a, 0) != ARCHIVE_FILTER_ZSTD) return fail(not_ours);
    std::error_code ec;
    // create_directory returns false for an existing path, so dest must not exist yet. This keeps
    // entries from mixing with older files.
    if (!fs::create_directory(dest, ec) || ec) {
        return fail("create directory " + os::path_display(dest) + ": " + (ec ? ec.message() : "it exists already"));
    }
    // dest is listed first so it is synced along with every folder made below.
    std::vector<fs::path> dirs{dest};
    std::vector<char> buf(1 << 20);
    for (bool first = true;; first = false) {
        archive_entry* e = nullptr;
        const int rc = archive_read_next_header(r.a, &e);
        if (rc == ARCHIVE_EOF) break;
        // If the very first header fails without a read error, the data is treated as not being a
        // tar archive at all.
        if (rc != ARCHIVE_OK && first && source.error.empty()) {
            return fail(not_ours + ": " + archive_text(r.a));
        }
        if (rc != ARCHIVE_OK) return fail("read " + os::path_display(archive_path) + ": " + archive_text(r.a));
        const char* raw = archive_entry_pathname_utf8(e);
        // A null name becomes empty, which safe_relative refuses.
        auto rel = safe_relative(raw ? raw : "");
        if (!rel) return fail("package refused: " + rel.error());
        const std::string name = raw;
        // Both the UTF-8 and the raw form of the link fields are checked, because either may be
        // the one set.
        if (archive_entry_hardlink_utf8(e) != nullptr || archive_entry_hardlink(e) != nullptr) {
            return fail("package refused: a hard link " + name);
        }
        const auto type = archive_entry_filetype(e);
        if (type == AE_IFLNK || archive_entry_symlink_utf8(e) != nullptr || archive_entry_symlink(e) != nullptr) {
            return fail("package refused: a symbolic link " + name);
        }
        if (type != AE_IFREG && type != AE_IFDIR) return fail("package refused: neither file nor folder: " + name);
        // An empty path comes from names like "." or "./". As a folder it means dest itself and is
        // skipped; as a file it is refused.
        if (rel->empty()) {
            if (type == AE_IFDIR) continue;
            return fail("package refused: a file without a name");
        }
        const fs::path target = dest / *rel;
        // Nothing in dest is a link (none is ever made), so no entry can pass through one; parents
        // are made as plain folders.
        if (auto parent = os::path_parent(target); parent && *parent != dest) {
            // Parents are made even if their own folder entry comes later or never appears, so
            // "a/b/f" before "a/" still extracts.
            fs::create_directories(*parent, ec);
            if (ec) return fail("create directory " + os::path_display(*parent) + ": " + ec.message());
        }
        if (type == AE_IFDIR) {
            // An existing folder leaves ec clear, so a repeated folder entry, or one already made
            // as a parent, passes.
            fs::create_directory(target, ec);
            if (ec) return fail("create directory " + os::path_display(target) + ": " + ec.message());
            dirs.push_back(target);
        } else {
            // A file whose target already exists (a duplicate entry, or a name that matches a
            // folder) is refused instead of being overwritten.
            if (fs::exists(fs::symlink_status(target, ec))) return fail("package refused: a repeated entry " + name);
            auto f = os::file_create(target);
            if (!f) return fail("create file " + os::path_display(target) + ": " + f.error().to_string());
            for (;;) {
                // archive_read_data returns the bytes of the current entry, 0 at its end, or a
                // negative value on error.
                const auto n = archive_read_data(r.a, buf.data(), buf.size());
                if (n < 0) return fail("read " + os::path_display(archive_path) + ": " + archive_text(r.a));
                if (n == 0) break;
                if (auto w = f->write_all(std::as_bytes(std::span<const char>(buf.data(), static_cast<std::size_t>(n)))); !w) {
                    return fail("write " + os::path_display(target) + ": " + w.error().to_string());
                }
            }
            // The data is synced before closing and before the mode is set.
            if (auto s = f->sync_all(); !s) return fail("sync " + os::path_display(target) + ": " + s.error().to_string());
            f->close();
            // Any execute bit decides. For example, 0744 & 0111 gives 0100, so the file gets 0755;
            // otherwise it gets 0644.
            const bool exec = (archive_entry_perm(e) & 0111) != 0;
            fs::permissions(target,
                            exec ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec
                                 : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read,
                            ec);
            if (ec) return fail("set mode of " + os::path_display(target) + ": " + ec.message());
        }
        // Runs once per extracted entry, files and folders alike, but not for the skipped root
        // entries.
        if (after_entry) after_entry();
    }
    // Folders made implicitly as parents are synced too.
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The walk adds every folder under dest, including those made only as parents, so dirs may
        // list a folder more than once.
        if (it->is_directory(ec)) dirs.push_back(it->path());
    }
    for (const auto& d : dirs) {
        // Each folder is synced so the names created in it persist along with the file contents.
        if (auto s = sys::sync_path(d); !s) return fail("sync " + os::path_display(d) + ": " + s.error().to_string());
    }
    return {};
}

}  // namespace dovra::platform::selfupdate
