#include "shell/win32/opener.hpp"

#include <shellapi.h>

#include <string>

#include "error/error.hpp"
#include "os/windows/wide.hpp"

namespace dovra::platform::shell::win32 {

namespace win = platform::os::win;

ShellResult<void> open_url_with_system_handler(std::string_view url) {
    return open_url_with_system_handler(url, &ShellExecuteW);
}

ShellResult<void> open_url_with_system_handler(std::string_view url, ShellExecuteFunction shell_execute) {
    if (url.empty() || url.find('\0') != std::string_view::npos)
        return fail(ShellError{"refused to open a URL that is empty or holds a NUL"});
    const std::wstring wide = win::utf8_to_wide(url);
    // The conversion replaces ill-formed bytes: only a text that comes back unchanged is the URL.
    if (win::wide_to_utf8(wide) != url) return fail(ShellError{"refused to open a URL that is not valid UTF-8"});
    const auto answer = reinterpret_cast<INT_PTR>(shell_execute(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Above 32 is success; below, the answer is an error code.
    if (answer <= 32)
        return fail(ShellError{"failed to open " + std::string(url) + " with the system handler: " +
                               IoError::from_os(static_cast<int>(answer)).to_string()});
    return {};
}

}  // namespace dovra::platform::shell::win32
