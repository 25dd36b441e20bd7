#pragma once
// The rules a manifest's texts must pass before anything uses them: the field rules the record
// readers run while a value is read (release versions, the patch base, digests, paths) and the
// checks on a whole manifest after reading. Each rule gives one fixed message.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "json/reader.hpp"
#include "manifest/records.hpp"

namespace dovra::manifest {

// The most files the base set and the patch set may list together.
inline constexpr std::size_t MAX_MANIFEST_FILES = 100000;

inline constexpr std::string_view INVALID_RELEASE_VERSION = "invalid release version; expected X.Y.Z";
inline constexpr std::string_view INVALID_PATCH_BASE = "invalid patch base; expected none or X.Y.Z";
inline constexpr std::string_view INVALID_SHA256 =
    "invalid SHA256 digest; expected exactly 64 hexadecimal characters";

// Three non-empty runs of ASCII digits joined by two dots, nothing else.
bool is_release_version(std::string_view text);
// "none" exactly, or a release version.
bool is_patch_base(std::string_view text);
// Exactly 64 bytes of 0-9, a-f, A-F.
bool is_sha256_digest(std::string_view text);

// The start of the message for a path that is, or lies below, a file or folder of the self-update
// installation; the path follows it after ": ".
inline constexpr std::string_view SELF_UPDATE_FILES = "manifest path targets the launcher's self-update files";

// None when the path may be written below the install folder, else the message of the first rule it
// breaks. The text is taken as UTF-8 (the JSON reader lets nothing else through).
std::optional<std::string> validate_manifest_path(std::string_view path);

// The checks on a whole manifest: the file count first, then each file's digest and the running
// total of sizes, base files before patch files.
Result<void, std::string> validate_manifest(const Manifest& manifest);
std::string too_many_files_error();
std::string total_size_overflow_error();

// Field rules, run by the record readers on the value at the cursor. A broken rule gives its
// message without a position; the enclosing record supplies it.
platform::json::JsonResult<void> deserialize_release_version(platform::json::Reader& r, std::string& out);
platform::json::JsonResult<void> deserialize_patch_base(platform::json::Reader& r, std::string& out);
platform::json::JsonResult<void> deserialize_sha256(platform::json::Reader& r, std::string& out);
platform::json::JsonResult<void> deserialize_manifest_path(platform::json::Reader& r, std::string& out);

}  // namespace dovra::manifest
