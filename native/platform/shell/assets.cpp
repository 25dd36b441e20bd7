/*
 * Serves the page's files from the generated table. get finds an entry by exact path,
 * Brotli-decodes its stream to the recorded size, and pairs the bytes with a MIME type picked from
 * the path's extension. Nothing is cached, so each get decodes afresh.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace dovra::platform::shell {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> data, std::size_t expected) {
    std::vector<std::uint8_t> out(expected);
    std::size_t out_size = expected;
    // One byte more than expected lets a stream that is too long show itself.
    std::vector<std::uint8_t> probe;
    // An empty vector gives no buffer to write into, so a one-byte probe stands in; the only
    // result accepted is a success with nothing written.
    if (expected == 0) {
        probe.resize(1);
        out_size = 1;
        if (BrotliDecoderDecompress(data.size(), data.data(), &out_size, probe.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
            out_size != 0) {
            return std::nullopt;
        }
        return out;
    }
    // For expected 100 the buffer holds 101 bytes: a 101-byte stream decodes but fails the size
    // check, and a longer one fails to decode for lack of room.
    out.resize(expected + 1);
    out_size = out.size();
    if (BrotliDecoderDecompress(data.size(), data.data(), &out_size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != expected) {
        return std::nullopt;
    }
    out.resize(expected);
    return out;
}

std::optional<ServedAsset> EmbeddedAssets::get(std::string_view path) const {
    // Linear scan; the first entry with the same path wins.
    for (const auto& a : table_) {
        if (a.path != path) continue;
        auto bytes = brotli_decode(a.data, a.original_size);
        if (!bytes) return std::nullopt;
        return ServedAsset{std::move(*bytes), std::string(mime_type_for(path))};
    }
    return std::nullopt;
}

std::vector<std::string> EmbeddedAssets::paths() const {
    std::vector<std::string> out;
    for (const auto& a : table_) out.emplace_back(a.path);
    return out;
}

std::vector<std::string> EmbeddedAssets::inline_script_hashes(std::string_view) const { return {}; }

std::string_view mime_type_for(std::string_view path) {
    struct Row {
        std::string_view ext, mime;
    };
    static constexpr Row rows[] = {
        {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},         {".png", "image/png"},       {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},     {".json", "application/json"}, {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},     {".woff", "font/woff"},      {".txt", "text/plain"},
        {".map", "application/json"},
    };
    // Only the last dot of the last path segment counts, and the comparison is case-sensitive:
    // "/js/app.min.js" gives text/javascript, while "/v1.2/readme" and "/logo.PNG" give
    // application/octet-stream.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        auto ext = name.substr(dot);
        for (const auto& r : rows)
            if (r.ext == ext) return r.mime;
    }
    return "application/octet-stream";
}

}  // namespace dovra::platform::shell
