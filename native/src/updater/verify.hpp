#pragma once
// Where game files and their partial downloads live, and whether a file on disk is exactly the one
// the manifest describes.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "crypto/sha256.hpp"
#include "error/error.hpp"
#include "manifest/records.hpp"
#include "runtime/runtime.hpp"
#include "updater/progress.hpp"

namespace dovra::updater {

namespace fs = std::filesystem;
template <class T>
using Task = platform::runtime::Task<T>;

inline constexpr std::string_view PARTIAL_SUFFIX = ".dovra_dl";
inline constexpr std::size_t HASH_BUFFER_BYTES = 1024 * 1024;
inline constexpr std::uint64_t VERIFY_PROGRESS_BYTES = 32ull * 1024 * 1024;

// The local path of a manifest path below root, one component per '/'-separated piece.
fs::path join_manifest_path(const fs::path& root, std::string_view manifest_path);
// The partial download beside a game file: its full name followed by ".dovra_dl".
fs::path partial_path(const fs::path& path);
// The file's length, links followed; 0 when it cannot be read for any reason.
Task<std::uint64_t> file_len_or_zero(fs::path path);

struct HashedFile {
    platform::crypto::Sha256State state;  // over every byte read, not finished
    std::uint64_t hashed = 0;
};

// Hashes the whole file, sending "verifying" reports at least 32 MiB apart and when `expected_len`
// bytes have been hashed. `done` and `total` are the run's counts before this file.
Task<Result<HashedFile, IoError>> hash_file_with_progress(fs::path path, const manifest::ManifestFile& file,
                                                          std::uint64_t expected_len, const ProgressCallback& progress,
                                                          std::uint64_t total, std::uint64_t done);

// What one look at a file found: whether it matches, and its length (0 when its metadata cannot be
// read), which spares a caller that needs both a second query.
struct FileCheck {
    bool matches = false;
    std::uint64_t len_or_zero = 0;
};
// file_matches_digest, with the length the check saw.
Task<FileCheck> check_file_digest(fs::path path, const manifest::ManifestFile& file, const ProgressCallback& progress,
                                  std::uint64_t total, std::uint64_t done);

// The two above on the calling thread, for work that already runs on the blocking pool.
Result<HashedFile, IoError> hash_file_with_progress_here(const fs::path& path, const manifest::ManifestFile& file,
                                                         std::uint64_t expected_len, const ProgressCallback& progress,
                                                         std::uint64_t total, std::uint64_t done);
FileCheck check_file_digest_here(const fs::path& path, const manifest::ManifestFile& file,
                                 const ProgressCallback& progress, std::uint64_t total, std::uint64_t done);

// True when the file has the manifest's size and digest. Any problem is a plain false.
Task<bool> file_matches_digest(fs::path path, const manifest::ManifestFile& file, const ProgressCallback& progress,
                               std::uint64_t total, std::uint64_t done);

}  // namespace dovra::updater
