#pragma once
// How the process backend writes one argument of a command line: as the C runtime's parser (and
// CommandLineToArgvW) reads it back. Tests that start programs themselves quote the same way.

#include <string>
#include <string_view>

namespace dovra::platform::os::win {

void append_argument(std::wstring& line, std::wstring_view arg);

}  // namespace dovra::platform::os::win
