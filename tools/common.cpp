/*
 * Holds helpers that several commands share: checking a --cdn-base origin, reading a whole file
 * under a byte cap, and adding a suffix to a path's last name. Each helper returns its result or
 * an error value, and the calling command turns that error into a message. No state is kept
 * between calls.
 */
#include "common.hpp"

#include "os/files.hpp"
#include "os/paths.hpp"
#include "url/url.hpp"

namespace dovra::tool {

Result<std::string, std::string> read_cdn_base(const std::string& text) {
    namespace url = platform::url;
    auto parsed = url::url_parse(text);
    if (!parsed) return fail("--cdn-base " + text + ": " + parsed.error());
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        return fail("--cdn-base " + text + ": the scheme must be http or https");
    }
    if ((parsed->path() != "/" && !parsed->path().empty()) || parsed->query() || parsed->fragment()) {
        return fail("--cdn-base " + text + ": give the server's origin only, with no path, query or fragment");
    }
    // A URL for which url_path_segments_mut gives nothing is refused as well, after the scheme and
    // path checks.
    if (!url::url_path_segments_mut(*parsed)) return fail("--cdn-base " + text + ": cannot take path segments");
    std::string origin = text;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

Result<std::string, std::variant<IoError, FileTooLarge>> read_file_limited(const std::filesystem::path& path,
                                                                            std::uint64_t limit) {
    using Err = std::variant<IoError, FileTooLarge>;
    auto f = platform::os::file_open_read(path);
    if (!f) return fail(Err(std::move(f).error()));
    std::string out;
    char buf[1 << 16];
    for (;;) {
        auto n = f->read(std::span<char>(buf));
        if (!n) return fail(Err(std::move(n).error()));
        if (*n == 0) break;
        // The limit is checked before appending, so a file of exactly limit bytes is accepted and
        // one byte more fails. Reading stops at the chunk that crosses the limit.
        if (out.size() + *n > limit) return fail(Err(FileTooLarge{}));
        out.append(buf, *n);
    }
    return out;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    auto name = path.native();
    name += platform::os::path_from_utf8(suffix).native();
    return std::filesystem::path(std::move(name));
}

}  // namespace dovra::tool
