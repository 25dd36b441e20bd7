#pragma once
// How a path reaches the Windows API: as UTF-16, and in the literal (\\?\) form once it is long
// enough that the usual parsing would refuse it.

#include <filesystem>
#include <string>

namespace dovra::platform::os::win {

// Paths from this length on go in their literal form: CreateDirectoryW stops at MAX_PATH - 12.
inline constexpr std::size_t kLongPathFrom = 248;

// The text to hand to a wide Windows function for this path: as it is when short or already
// literal, otherwise made absolute and prefixed with \\?\ (\\?\UNC\ for a share).
std::wstring api_path(const std::filesystem::path& path);

}  // namespace dovra::platform::os::win
