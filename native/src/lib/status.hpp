#pragma once
// The replies of the game status commands.

#include <optional>
#include <string>

#include "manifest/records.hpp"

namespace dovra::lib {

struct UpdateStatus {
    bool up_to_date = false;
    std::string local_version;   // "none" when no version.json could be read
    std::string remote_version;  // the manifest's version
};

// Whole texts, byte for byte: neither numeric ordering nor base versions play a part.
UpdateStatus compare_versions(const std::optional<manifest::LocalVersion>& local, const manifest::Manifest& remote);

std::string serialize_update_status(const UpdateStatus& status);

}  // namespace dovra::lib
