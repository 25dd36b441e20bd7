#pragma once
// Network tags on HTTP client errors, the retry test on chain texts, and the context texts of the
// engine's steps. The texts are an interface: the error reporter, the page and the retry test all
// match substrings of them.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "os/paths.hpp"

namespace dovra::updater {

// The HTTP error with "[net: timeout]", "[net: connection-reset]", "[net: tls-decrypt]" or
// "[net: connect]" over it, or alone when none applies. For send and body-read failures only.
ContextError net_tag(HttpError error);

// Whether a failed network step is worth another try, judged by case-sensitive substrings of its
// chain text.
bool is_retryable(std::string_view chain_text);

// A path as the user reads it: native separators, invalid UTF-8 shown as U+FFFD.
using platform::os::path_display;

inline constexpr std::string_view CTX_MANIFEST_FETCH = "manifest fetch";
inline constexpr std::string_view CTX_PARSE_MANIFEST = "Failed to parse manifest.json";
inline constexpr std::string_view CTX_CREATE_INSTALL_ROOT = "create install root";
inline constexpr std::string_view CTX_INSPECT_INSTALL_TREE = "inspect install tree";
inline constexpr std::string_view CTX_CREATE_TEMP_VERSION_FILE = "create temporary version file";
inline constexpr std::string_view CTX_WRITE_TEMP_VERSION_FILE = "write temporary version file";
inline constexpr std::string_view CTX_FLUSH_TEMP_VERSION_FILE = "flush temporary version file";
inline constexpr std::string_view CTX_SYNC_TEMP_VERSION_FILE = "sync temporary version file";
inline constexpr std::string_view CTX_REPLACE_VERSION_JSON = "replace version.json";

// URLs are shown as they are; paths through path_display. Paths of game files are their final
// paths, also where the step works on the partial download.
std::string ctx_get(std::string_view url);
std::string ctx_http_error_for(std::string_view url);
std::string ctx_download_stream(const std::filesystem::path& final_path);
std::string ctx_create_directory(const std::filesystem::path& folder);
std::string ctx_create_file(const std::filesystem::path& final_path);
std::string ctx_open_partial(const std::filesystem::path& final_path);
std::string ctx_write(const std::filesystem::path& final_path);
std::string ctx_rename_download_to(const std::filesystem::path& final_path);

// The received byte count of a file would not fit in 64 bits.
ContextError download_size_overflow(const std::filesystem::path& final_path);

}  // namespace dovra::updater
