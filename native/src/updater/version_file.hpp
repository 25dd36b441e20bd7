#pragma once
// version.json is replaced, never written in place: a temporary file beside it is written,
// flushed and synced, then renamed over it, so a reader sees the old record or the new one.

#include <filesystem>

#include "error/error.hpp"
#include "manifest/records.hpp"
#include "runtime/runtime.hpp"

namespace dovra::updater {

platform::runtime::Task<Res<void>> replace_version_file(std::filesystem::path root, manifest::LocalVersion version);

}  // namespace dovra::updater
