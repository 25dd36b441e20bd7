#pragma once
// Renames and folder creation that wait out another program briefly holding a file or guarding a
// folder: four attempts, 250 ms, 500 ms and 750 ms apart.

#include <chrono>
#include <filesystem>
#include <functional>

#include "error/error.hpp"
#include "runtime/runtime.hpp"

namespace dovra::updater {

inline constexpr int FS_RETRY_ATTEMPTS = 4;
inline constexpr std::chrono::milliseconds FS_RETRY_STEP{250};

// Moves from over to (replacing it); the error carries "rename download to {to}".
platform::runtime::Task<Res<void>> rename_with_retry(std::filesystem::path from, std::filesystem::path to);
// Creates the folder and its missing parents; the bare I/O error on failure.
platform::runtime::Task<Result<void, IoError>> create_dir_all_with_retry(std::filesystem::path path);

// The first attempt of each, made on the calling thread by work already on the blocking pool, and
// the rest of the schedule after such a first attempt.
Result<void, IoError> create_dir_all_first_attempt(const std::filesystem::path& path);
platform::runtime::Task<Result<void, IoError>> create_dir_all_after(Result<void, IoError> first, std::filesystem::path path);
platform::runtime::Task<Res<void>> rename_after(Result<void, IoError> first, std::filesystem::path from,
                                                std::filesystem::path to);

namespace detail {
// A test seam: the file-system calls the schedule makes (a rename, a folder with its parents), so
// that tests can give the errors the test system never gives (Windows' 161). Empty functions put
// the system's calls back.
struct FsRetryCalls {
    std::function<Result<void, IoError>(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<Result<void, IoError>(const std::filesystem::path& path)> create_dir_all;
};
void set_fs_retry_calls(FsRetryCalls calls);
}  // namespace detail

}  // namespace dovra::updater
