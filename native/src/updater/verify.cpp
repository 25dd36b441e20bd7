#include "updater/verify.hpp"

#include <memory>
#include <vector>

#include "os/async_file.hpp"

namespace dovra::updater {

namespace os = platform::os;

fs::path join_manifest_path(const fs::path& root, std::string_view manifest_path) {
    fs::path out = root;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = manifest_path.find('/', start);
        out /= fs::path(manifest_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

fs::path partial_path(const fs::path& path) {
    fs::path out = path;
    out += PARTIAL_SUFFIX;
    return out;
}

Task<std::uint64_t> file_len_or_zero(fs::path path) {
    auto meta = co_await os::async_metadata(std::move(path));
    co_return meta ? meta->len : 0;
}

Task<Result<HashedFile, IoError>> hash_file_with_progress(fs::path path, const manifest::ManifestFile& file,
                                                          std::uint64_t expected_len, const ProgressCallback& progress,
                                                          std::uint64_t total, std::uint64_t done) {
    auto opened = co_await os::async_file_open_read(std::move(path));
    if (!opened) co_return fail(std::move(opened).error());
    os::AsyncFile f = std::move(opened).value();

    HashedFile out;
    // One zero-filled buffer, reused for every read.
    std::vector<std::byte> buf(HASH_BUFFER_BYTES);
    std::uint64_t reported = 0;
    for (;;) {
        auto n = co_await f.read(std::span(buf));
        if (!n) co_return fail(std::move(n).error());
        if (*n == 0) break;
        out.state.update(std::span<const std::byte>(buf.data(), *n));
        out.hashed += *n;
        if (out.hashed - reported >= VERIFY_PROGRESS_BYTES || (out.hashed >= expected_len && reported < expected_len)) {
            progress(make_progress(ProgressPhase::verifying, file.path, done + out.hashed, total));
            reported = out.hashed;
        }
    }
    co_return out;
}

Task<bool> file_matches_digest(fs::path path, const manifest::ManifestFile& file, const ProgressCallback& progress,
                               std::uint64_t total, std::uint64_t done) {
    auto meta = co_await os::async_metadata(path);
    if (!meta || meta->len != file.size_bytes) co_return false;
    auto hashed = co_await hash_file_with_progress(std::move(path), file, file.size_bytes, progress, total, done);
    if (!hashed) co_return false;
    const auto digest = hashed->state.finish();
    co_return platform::crypto::to_hex_lower(digest) == file.sha256;
}

}  // namespace dovra::updater
