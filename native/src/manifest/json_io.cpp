/*
 * Reads and writes the JSON forms of the manifest and version.json. Each record reader hands
 * read_record the record's name and key list plus a callback that receives a field's index and
 * reads that field, often through a field rule from rules.hpp that rejects a bad value while it is
 * read. The parse entry points run deserialize_manifest or deserialize_local_version over a whole
 * body. read_local_version chains a plain file read, a UTF-8 check and the parse, and any failure
 * in that chain gives none.
 */
#include "manifest/json_io.hpp"

#include <algorithm>
#include <fstream>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "manifest/rules.hpp"

namespace dovra::manifest {

namespace json = platform::json;

namespace {

// The switches below take a field index as a position in these lists, so the order of keys here
// must match them.
constexpr std::string_view MANIFEST_KEYS[] = {"version", "base_version", "base", "patch"};
constexpr std::string_view FILE_SET_KEYS[] = {"files"};
constexpr std::string_view PATCH_SET_KEYS[] = {"from_base", "files"};
constexpr std::string_view MANIFEST_FILE_KEYS[] = {"path", "sha256", "size_bytes"};
constexpr std::string_view LOCAL_VERSION_KEYS[] = {"version", "base_version"};

// The whole file as text, as a plain read of a small file. Kept apart so that the platform's file
// layer can take its place.
std::optional<std::string> read_to_string(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // istream::read turns a failed read (a directory, an I/O error) into badbit rather than an
    // exception, unlike reading through stream iterators.
    std::string text;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    // Text that is not UTF-8 is treated like a missing file.
    if (!json::is_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

json::JsonResult<void> deserialize_manifest_file(json::Reader& r, ManifestFile& out) {
    return json::read_record(r, {"ManifestFile", MANIFEST_FILE_KEYS},
                             [&](json::Reader& rd, std::size_t field) -> json::JsonResult<void> {
                                 switch (field) {
                                     case 0: return deserialize_manifest_path(rd, out.path);
                                     case 1: return deserialize_sha256(rd, out.sha256);
                                     // Index 2 is size_bytes; a failed read_u64 passes its error
                                     // on unchanged.
                                     default: {
                                         auto size = rd.read_u64();
                                         if (!size) return fail(std::move(size).error());
                                         out.size_bytes = *size;
                                         return {};
                                     }
                                 }
                             });
}

json::JsonResult<void> deserialize_manifest_file_list(json::Reader& r, std::vector<ManifestFile>& out) {
    // Cleared first, so the vector holds only the entries of this list.
    out.clear();
    const std::size_t list_start = r.offset();
    std::size_t first_start = 0;
    return json::read_seq(r, "a sequence", [&](json::Reader& rd) -> json::JsonResult<void> {
        if (out.empty()) {
            first_start = rd.offset();
        } else if (out.size() == 1) {
            // Guess the list's length from the size of its first entry and what is left of the
            // input; the guess is capped, since a later member may be a long skipped value.
            const std::size_t entry = std::max<std::size_t>(rd.offset() - first_start, 16);
            // The input's length from the list's start. Example: list at 100, second entry at 161
            // with 5940 bytes left: entry is 60, left is 6001, and 6001 / 60 + 1 reserves 101
            // slots.
            const std::size_t left = rd.remaining() + (rd.offset() - list_start);
            out.reserve(std::min(left / entry + 1, MAX_MANIFEST_FILES + 1));
        }
        // The entry is added first and then filled in place.
        out.emplace_back();
        return deserialize_manifest_file(rd, out.back());
    });
}

json::JsonResult<void> deserialize_file_set(json::Reader& r, FileSet& out) {
    // FileSet has one key, so the field index is not needed.
    return json::read_record(r, {"FileSet", FILE_SET_KEYS}, [&](json::Reader& rd, std::size_t) {
        return deserialize_manifest_file_list(rd, out.files);
    });
}

json::JsonResult<void> deserialize_patch_set(json::Reader& r, PatchSet& out) {
    return json::read_record(r, {"PatchSet", PATCH_SET_KEYS}, [&](json::Reader& rd, std::size_t field) {
        return field == 0 ? deserialize_patch_base(rd, out.from_base) : deserialize_manifest_file_list(rd, out.files);
    });
}

json::JsonResult<void> deserialize_manifest(json::Reader& r, Manifest& out) {
    return json::read_record(r, {"Manifest", MANIFEST_KEYS},
                             [&](json::Reader& rd, std::size_t field) -> json::JsonResult<void> {
                                 switch (field) {
                                     case 0: return deserialize_release_version(rd, out.version);
                                     case 1: return deserialize_release_version(rd, out.base_version);
                                     case 2: return deserialize_file_set(rd, out.base);
                                     // Index 3 is patch.
                                     default: return deserialize_patch_set(rd, out.patch);
                                 }
                             });
}

json::JsonResult<void> deserialize_local_version(json::Reader& r, LocalVersion& out) {
    return json::read_record(r, {"LocalVersion", LOCAL_VERSION_KEYS}, [&](json::Reader& rd, std::size_t field) {
        // Index 0 is version, every other index base_version; both are read as plain strings with
        // no field rule.
        return rd.read_string(field == 0 ? out.version : out.base_version);
    });
}

Result<Manifest, JsonError> parse_manifest(std::span<const std::byte> body) {
    return json::from_slice<Manifest>(body, deserialize_manifest);
}

Result<Manifest, JsonError> parse_manifest(std::string_view body) {
    return json::from_str<Manifest>(body, deserialize_manifest);
}

Result<LocalVersion, JsonError> parse_local_version(std::string_view text) {
    return json::from_str<LocalVersion>(text, deserialize_local_version);
}

std::string write_local_version(const LocalVersion& v) {
    // A fresh writer per call; 128 bytes is reserved up front for the small two-field object.
    json::Writer w(/*pretty=*/true);
    w.reserve(128);
    w.begin_object().field("version", v.version).field("base_version", v.base_version).end_object();
    return std::move(w).take();
}

std::optional<LocalVersion> read_local_version(const std::filesystem::path& root) {
    auto text = read_to_string(root / "version.json");
    if (!text) return std::nullopt;
    auto parsed = parse_local_version(*text);
    // The parse error's reason is dropped along with the value.
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

}  // namespace dovra::manifest
