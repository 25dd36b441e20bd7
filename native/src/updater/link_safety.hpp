#pragma once
// Every write of an install stays inside the install folder: a written path must lie below the
// root, and nothing between the root and it may be a link (or, on Windows, any reparse point).

#include <filesystem>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "updater/plan.hpp"

namespace dovra::updater {

inline constexpr std::string_view UNSAFE_OUTSIDE_ROOT = "UNSAFE_INSTALL_LINK: path is outside install root";
inline constexpr std::string_view UNSAFE_LINK_IN_TREE = "UNSAFE_INSTALL_LINK: install tree contains a filesystem link";

// Checks each existing component below root on the way to path, without following links. The
// root itself is trusted and not examined.
platform::runtime::Task<Res<void>> ensure_no_link_in_path(std::filesystem::path root, std::filesystem::path path);
// The same check on the calling thread, for work that already runs on the blocking pool.
Res<void> check_no_link_in_path(const std::filesystem::path& root, const std::filesystem::path& path);
// The folder a file goes in, walked as check_no_link_in_path walks it: true when every component of
// it below the root is there and a folder, so that nothing is left to make. False for a folder with
// a component missing, for a file right in the root and for a path the engine did not join itself
// (whose whole walk has then been made, the file's own name included).
Res<bool> check_no_link_in_folder_of(const std::filesystem::path& root, const std::filesystem::path& path);
// A file's final path, then its partial path beside it, as two checks would; the folder they share
// is walked once, or not at all when `folder_seen` (check_no_link_in_folder_of has just found it
// whole). `partial_missing` says that the partial path was found missing.
Res<void> check_no_link_in_paths(const std::filesystem::path& root, const std::filesystem::path& final_path,
                                 const std::filesystem::path& partial, bool* partial_missing = nullptr,
                                 bool folder_seen = false);
// The final and the partial path of every row, in plan order; the first refusal is returned.
platform::runtime::Task<Res<void>> ensure_no_links_in_plan(const std::filesystem::path& root,
                                                           const std::vector<PlannedFile>& rows);

}  // namespace dovra::updater
