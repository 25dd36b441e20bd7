#pragma once
// Where things are on this machine: the running executable, the user's local application-data
// folder, and the free space of a volume.

#include <cstdint>
#include <filesystem>

#include "error/error.hpp"

namespace dovra::platform::os {

namespace fs = std::filesystem;

// The running executable's path.
Result<fs::path, IoError> current_exe();

// The user's folder for local application data: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share when HOME is an absolute path (LocalAppData on Windows). Neither usable is
// an error of kind not_found.
Result<fs::path, IoError> known_folder_local_app_data();

// Bytes that an unprivileged user can still write on the volume holding path (which must exist).
Result<std::uint64_t, IoError> volume_free_space(const fs::path& path);

}  // namespace dovra::platform::os
