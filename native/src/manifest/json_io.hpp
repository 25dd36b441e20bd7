#pragma once
// The JSON forms of the manifest records and of version.json: record readers that run inside the
// JSON reader, the two entry points that read a whole document, and the version file's writer.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "json/reader.hpp"
#include "manifest/records.hpp"

namespace dovra::manifest {

// Record readers: each reads one record (object or array form) at the reader's cursor.
platform::json::JsonResult<void> deserialize_manifest(platform::json::Reader& r, Manifest& out);
platform::json::JsonResult<void> deserialize_file_set(platform::json::Reader& r, FileSet& out);
platform::json::JsonResult<void> deserialize_patch_set(platform::json::Reader& r, PatchSet& out);
platform::json::JsonResult<void> deserialize_manifest_file(platform::json::Reader& r, ManifestFile& out);
platform::json::JsonResult<void> deserialize_local_version(platform::json::Reader& r, LocalVersion& out);
// A "files" member: a JSON array of ManifestFile records.
platform::json::JsonResult<void> deserialize_manifest_file_list(platform::json::Reader& r,
                                                                std::vector<ManifestFile>& out);

// A whole manifest.json body; only white space may follow the value. Not validated: the caller
// runs validate_manifest.
Result<Manifest, JsonError> parse_manifest(std::span<const std::byte> body);
Result<Manifest, JsonError> parse_manifest(std::string_view body);
// A whole version.json text.
Result<LocalVersion, JsonError> parse_local_version(std::string_view text);

// version.json as it is written: pretty-printed with a two-space indent, no final line feed.
std::string write_local_version(const LocalVersion& v);

// root/version.json, or none when it is missing, unreadable, not UTF-8 or not a LocalVersion.
// The reason is dropped on purpose: an unreadable version file means "nothing installed".
std::optional<LocalVersion> read_local_version(const std::filesystem::path& root);

}  // namespace dovra::manifest
