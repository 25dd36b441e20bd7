#pragma once
// One install run: brings the install folder to the state an InstallPlan describes, then records
// the release in version.json. The first failure ends it; nothing is rolled back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "manifest/records.hpp"
#include "runtime/runtime.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"

namespace dovra::updater {

platform::runtime::Task<Res<void>> install_release(std::filesystem::path root, const std::vector<PlannedFile>& files,
                                                   manifest::LocalVersion version, const ProgressCallback& progress);

// "not enough space: need {}, only {} free" unless the volume can hold what is still missing.
platform::runtime::Task<Res<void>> ensure_free_space(const std::filesystem::path& root,
                                                     const std::vector<PlannedFile>& files, std::uint64_t total);

// The path itself or its nearest ancestor whose metadata can be read.
std::optional<std::filesystem::path> nearest_existing_ancestor(const std::filesystem::path& path);

// Decimal units: "1.2 GB", "999 MB", "0 KB".
std::string format_size(std::uint64_t bytes);

}  // namespace dovra::updater
