#include "common.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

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
    if (!url::url_path_segments_mut(*parsed)) return fail("--cdn-base " + text + ": cannot take path segments");
    std::string origin = text;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

Result<std::string, std::variant<IoError, FileTooLarge>> read_file_limited(const std::filesystem::path& path,
                                                                            std::uint64_t limit) {
    using Err = std::variant<IoError, FileTooLarge>;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return fail(Err(IoError::last_os_error()));
    std::string out;
    char buf[1 << 16];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        if (n > 0) {
            if (out.size() + n > limit) return fail(Err(FileTooLarge{}));
            out.append(buf, n);
        }
        if (n < sizeof buf) {
            if (std::ferror(f.get())) return fail(Err(IoError::from_os(errno ? errno : EIO)));
            break;
        }
    }
    return out;
}

}  // namespace dovra::tool
