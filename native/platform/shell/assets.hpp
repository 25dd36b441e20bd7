#pragma once
// The page's files, built into the program Brotli-compressed and unpacked when the page asks for
// one. The table itself is generated at build time from the page folder (see tools/asset_gen.cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::platform::shell {

struct EmbeddedAsset {
    std::string_view path;                // begins with "/"
    std::span<const std::uint8_t> data;  // Brotli stream
    std::size_t original_size;            // size of the source file, checked when the table was built
};

// The generated table (library dovra_page_assets).
std::span<const EmbeddedAsset> asset_table();

struct ServedAsset {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

// Serves a table by exact, case-sensitive path. Holds only a view of the table.
class EmbeddedAssets {
public:
    explicit EmbeddedAssets(std::span<const EmbeddedAsset> table) : table_(table) {}

    // The file's bytes, decompressed; none for a path outside the table or a damaged entry.
    std::optional<ServedAsset> get(std::string_view path) const;
    std::vector<std::string> paths() const;
    // Hash sources ('sha256-...') of the file's own inline scripts. The page keeps none.
    std::vector<std::string> inline_script_hashes(std::string_view path) const;

private:
    std::span<const EmbeddedAsset> table_;
};

inline std::optional<ServedAsset> embedded_asset_get(const EmbeddedAssets& assets, std::string_view path) {
    return assets.get(path);
}

// MIME type by the path's extension; application/octet-stream when unknown.
std::string_view mime_type_for(std::string_view path);

// One Brotli stream decoded in full; none when the data is damaged or its size is not `expected`.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> data, std::size_t expected);

}  // namespace dovra::platform::shell
