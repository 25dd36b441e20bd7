#pragma once
// The file loop of an install: each planned file is verified, or downloaded into its partial file
// in ranged requests of at most 32 MiB, resumed, hashed while it arrives, verified and renamed
// into place. Transfer failures are retried per window and per attempt under fixed limits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "error/error.hpp"
#include "http/http.hpp"
#include "runtime/runtime.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"

namespace dovra::updater {

inline constexpr std::uint64_t RANGE_WINDOW_BYTES = 32ull * 1024 * 1024;
inline constexpr std::uint32_t MAX_DOWNLOAD_ATTEMPTS = 100;
inline constexpr std::chrono::seconds DOWNLOAD_RETRY_DELAY{2};
inline constexpr std::uint32_t MAX_STALLED_WINDOW_RETRIES = 7;
inline constexpr std::uint32_t MAX_ATTEMPTS_WITHOUT_GROWTH = 5;
inline constexpr std::uint32_t MAX_DIGEST_MISMATCHES = 3;

// The state of one install run shared by its steps.
struct InstallRun {
    std::filesystem::path root;
    std::uint64_t total = 0;
    std::uint64_t bytes_done = 0;
    platform::http::HttpClient* client = nullptr;
    const ProgressCallback* progress = nullptr;
};

// Every row in plan order; bytes done grows by each file's size.
platform::runtime::Task<Res<void>> download_files(InstallRun& run, const std::vector<PlannedFile>& rows);

}  // namespace dovra::updater
