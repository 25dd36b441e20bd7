#pragma once
// The system errors that another program's brief interference produces (a file held open, a scan
// by security software), which a file step may wait out and try again.

#include <filesystem>
#include <optional>

#include "error/error.hpp"

namespace dovra::platform::os {

// A rename refused because the source or target is held or guarded for a moment.
bool io_error_is_rename_interference(const IoError& e);
// A folder creation refused with the "bad path name" error that security software provokes.
bool io_error_is_bad_pathname(const IoError& e);
// The literal (verbatim) spelling of an absolute path, where the system has one; none otherwise
// and for a path already in that form.
std::optional<std::filesystem::path> path_verbatim(const std::filesystem::path& path);

}  // namespace dovra::platform::os
