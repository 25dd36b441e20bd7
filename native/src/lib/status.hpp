#pragma once
// The game status commands and their replies: check_for_updates (the update server's manifest
// against version.json) and local_info (the install folder alone).

#include <optional>
#include <string>

#include "error/result.hpp"
#include "lib/state.hpp"
#include "manifest/records.hpp"
#include "runtime/runtime.hpp"
#include "updater/task.hpp"

namespace dovra::lib {

struct UpdateStatus {
    bool up_to_date = false;
    std::string local_version;   // "none" when no version.json could be read
    std::string remote_version;  // the manifest's version
};

struct LocalInfo {
    bool installed = false;  // a non-empty version was read and the executable is there
    std::string version;     // "" when version.json or the install folder is not found
};

// Whole texts, byte for byte: neither numeric ordering nor base versions play a part.
UpdateStatus compare_versions(const std::optional<manifest::LocalVersion>& local, const manifest::Manifest& remote);

std::string serialize_update_status(const UpdateStatus& status);
std::string serialize_local_info(const LocalInfo& info);

// Never fails and reports nothing.
LocalInfo local_info();

// Fetches the manifest, compares versions and leaves the manifest in the cache. A failure's text
// has been through report_err; the cache is then left as it was.
platform::runtime::Task<Result<UpdateStatus, std::string>> check_for_updates(
    CachedManifest& cache, updater::ReportErr report_err, updater::ServerUrls urls = updater::build_server_urls());

}  // namespace dovra::lib
