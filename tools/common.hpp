#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"

namespace dovra::tool {

// The update server's origin from --cdn-base: an absolute http or https URL with no path beyond
// "/", no query and no fragment. Gives the origin without a trailing '/', or an error text.
Result<std::string, std::string> read_cdn_base(const std::string& text);

// The whole file, refusing one larger than `limit` bytes without reading it.
struct FileTooLarge {};
Result<std::string, std::variant<IoError, FileTooLarge>> read_file_limited(const std::filesystem::path& path,
                                                                            std::uint64_t limit);

// The path with text added to its last name ("a/b" and ".tmp" give "a/b.tmp").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace dovra::tool
