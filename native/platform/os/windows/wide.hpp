#pragma once
// UTF-16 at the Windows API, UTF-8 everywhere inside: the two conversions, done here rather than by
// the C++ library, whose narrow paths are read in the ANSI code page.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovra::platform::os::win {

// Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed prefix.
std::wstring utf8_to_wide(std::string_view text);

// Each unpaired surrogate becomes U+FFFD.
std::string wide_to_utf8(std::wstring_view text);

inline std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(utf8_to_wide(text)); }
inline std::string path_to_utf8(const std::filesystem::path& path) { return wide_to_utf8(path.native()); }

}  // namespace dovra::platform::os::win
