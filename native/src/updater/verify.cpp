#include "updater/verify.hpp"

#include <memory>
#include <span>

#include "os/async_file.hpp"
#include "os/files.hpp"
#include "os/paths.hpp"

namespace dovra::updater {

namespace os = platform::os;

fs::path join_manifest_path(const fs::path& root, std::string_view manifest_path) {
    fs::path out = root;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = manifest_path.find('/', start);
        out /= os::path_from_utf8(manifest_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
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

namespace {

// The whole pass of a hash runs in one blocking-pool job, reads and hashing alike: a trip to the
// pool and back costs more than reading and hashing a small file, and per 1 MiB read it would add
// two thread hand-offs to a pass that otherwise runs at the speed of the disk and the hash. The
// reports go to the callback from that job; the awaiting task sleeps meanwhile, so they never
// overlap with its own calls.
struct HashPass {
    fs::path path;
    const manifest::ManifestFile* file;
    std::uint64_t expected_len;
    const ProgressCallback* progress;
    std::uint64_t total;
    std::uint64_t done;
};

Result<HashedFile, IoError> hash_open_file(os::File& f, const HashPass& pass) {
    HashedFile out;
    // One buffer, reused for every read; each read overwrites what it returns, so it needs no zeroing.
    const auto buf = std::make_unique_for_overwrite<std::byte[]>(HASH_BUFFER_BYTES);
    const std::span<std::byte> span(buf.get(), HASH_BUFFER_BYTES);
    std::uint64_t reported = 0;
    for (;;) {
        auto n = f.read(span);
        if (!n) return fail(std::move(n).error());
        if (*n == 0) break;
        out.state.update(span.first(*n));
        out.hashed += *n;
        if (out.hashed - reported >= VERIFY_PROGRESS_BYTES ||
            (out.hashed >= pass.expected_len && reported < pass.expected_len)) {
            (*pass.progress)(make_progress(ProgressPhase::verifying, pass.file->path, pass.done + out.hashed, pass.total));
            reported = out.hashed;
        }
    }
    return out;
}

Result<HashedFile, IoError> hash_path(const HashPass& pass) {
    auto opened = os::file_open_read(pass.path);
    if (!opened) return fail(std::move(opened).error());
    return hash_open_file(*opened, pass);
}

bool digest_matches(HashedFile& hashed, const manifest::ManifestFile& file) {
    const auto digest = hashed.state.finish();
    return platform::crypto::to_hex_lower(digest) == file.sha256;
}

// Metadata first: a file of the wrong length is not opened.
FileCheck check_path(const HashPass& pass) {
    auto meta = os::file_metadata_if_present(pass.path);
    if (!meta || !*meta) return FileCheck{};
    FileCheck out{false, (*meta)->len};
    if ((*meta)->len != pass.file->size_bytes) return out;
    auto hashed = hash_path(pass);
    out.matches = hashed && digest_matches(*hashed, *pass.file);
    return out;
}

}  // namespace

Result<HashedFile, IoError> hash_file_with_progress_here(const fs::path& path, const manifest::ManifestFile& file,
                                                         std::uint64_t expected_len, const ProgressCallback& progress,
                                                         std::uint64_t total, std::uint64_t done) {
    return hash_path(HashPass{path, &file, expected_len, &progress, total, done});
}

FileCheck check_file_digest_here(const fs::path& path, const manifest::ManifestFile& file,
                                 const ProgressCallback& progress, std::uint64_t total, std::uint64_t done) {
    return check_path(HashPass{path, &file, file.size_bytes, &progress, total, done});
}

Task<Result<HashedFile, IoError>> hash_file_with_progress(fs::path path, const manifest::ManifestFile& file,
                                                          std::uint64_t expected_len, const ProgressCallback& progress,
                                                          std::uint64_t total, std::uint64_t done) {
    const HashPass pass{std::move(path), &file, expected_len, &progress, total, done};
    auto job = [p = &pass] { return hash_path(*p); };
    co_return co_await platform::runtime::spawn_blocking_io(job);
}

Task<FileCheck> check_file_digest(fs::path path, const manifest::ManifestFile& file, const ProgressCallback& progress,
                                  std::uint64_t total, std::uint64_t done) {
    const HashPass pass{std::move(path), &file, file.size_bytes, &progress, total, done};
    auto job = [p = &pass] { return check_path(*p); };
    auto checked = co_await platform::runtime::spawn_blocking(job);
    co_return checked ? *checked : FileCheck{};
}

Task<bool> file_matches_digest(fs::path path, const manifest::ManifestFile& file, const ProgressCallback& progress,
                               std::uint64_t total, std::uint64_t done) {
    const FileCheck checked = co_await check_file_digest(std::move(path), file, progress, total, done);
    co_return checked.matches;
}

}  // namespace dovra::updater
