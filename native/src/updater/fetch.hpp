#pragma once
// The update server's build manifest: up to three attempts, 1 s and 2 s apart, while the failure
// is one another try can cure; a 16 MiB body limit; parsed and validated.

#include <chrono>
#include <cstdint>
#include <string>

#include "error/error.hpp"
#include "manifest/records.hpp"
#include "runtime/runtime.hpp"

namespace dovra::updater {

inline constexpr std::uint32_t MANIFEST_FETCH_ATTEMPTS = 3;
inline constexpr std::chrono::seconds MANIFEST_RETRY_BASE_DELAY{1};

// From MANIFEST_URL.
platform::runtime::Task<Res<manifest::Manifest>> fetch_manifest();
// From the given URL (the tool's --cdn-base).
platform::runtime::Task<Res<manifest::Manifest>> fetch_manifest_from(std::string url);

}  // namespace dovra::updater
