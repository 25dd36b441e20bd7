#pragma once
// The system errors that another program's brief interference produces (a file held open, a scan
// by security software), which a file step may wait out and try again.

#include <filesystem>
#include <optional>

#include "error/error.hpp"

namespace dovra::platform::os {

// Each class needs the OS code: an error without one (such as "background task failed") is in none.
// A rename refused because the source or target is held or guarded for a moment.
bool io_error_is_rename_interference(const IoError& e);
// The system refused a path as malformed; on Windows this is also what security software blocking
// folder creation produces. Never on Linux, where any byte string but NUL is a valid path.
bool io_error_is_bad_pathname(const IoError& e);
// The literal (verbatim) spelling of an absolute path ("\\?\" + path on Windows), where the
// system has one; none otherwise and for a path already in that form.
std::optional<std::filesystem::path> path_verbatim(const std::filesystem::path& path);

}  // namespace dovra::platform::os
