/*
 * Builds the update server's URLs. cdn_url uses the configured CDN_BASE; cdn_url_with_base parses
 * the base, adds the fixed segments, the label and the version, then splits the manifest path on
 * '/' and adds each piece as its own segment so the URL library encodes it. manifest_url_with_base
 * only appends text, with no parse or encoding.
 */
#include "manifest/urls.hpp"

#include "error/panic.hpp"
#include "url/url.hpp"

namespace dovra::manifest {

namespace url = platform::url;

std::string cdn_url(std::string_view path, std::string_view label, std::string_view version) {
    return cdn_url_with_base(CDN_BASE, path, label, version);
}

std::string cdn_url_with_base(std::string_view base, std::string_view path, std::string_view label,
                              std::string_view version) {
    // Parsed on every call: a plan makes one URL per file and parsing the short base is cheap.
    auto parsed = url::url_parse(base);
    if (!parsed) panic("CDN_BASE must be an absolute URL: " + parsed.error());
    auto segments = url::url_path_segments_mut(*parsed);
    if (!segments) panic("CDN_BASE must support path segments");
    url::url_push_segments(*segments, {"client", "windows", label, version});
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // "data/a b.pak" adds "data" and "a b.pak"; two slashes in a row or a trailing slash add
        // an empty segment.
        segments->push(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return url::url_to_string(*parsed);
}

std::string manifest_url_with_base(std::string_view base) {
    std::string out(base);
    // Appended as plain text, so a base ending in '/' gives a doubled slash.
    out += "/client/windows/manifest.json";
    return out;
}

}  // namespace dovra::manifest
