#include "os/windows/handle.hpp"

#include "os/interference.hpp"

namespace dovra::platform::os {

bool io_error_is_rename_interference(const IoError& e) {
    const auto code = e.os_code();
    // An error made from a kind alone has no OS code and never counts as interference.
    return code && (*code == ERROR_SHARING_VIOLATION || *code == ERROR_ACCESS_DENIED);
}

bool io_error_is_bad_pathname(const IoError& e) { return e.os_code() == ERROR_BAD_PATHNAME; }

std::optional<std::filesystem::path> path_verbatim(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    // A path already in literal form gets nullopt rather than a second prefix.
    if (text.starts_with(L"\\\\?\\")) return std::nullopt;
    // Only text that is valid Unicode has a literal spelling: an unpaired surrogate has none.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate must be followed by a low one, and the pair is stepped over as a
            // unit: D83D DE00 passes, while D83D at the end returns nullopt.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return std::filesystem::path(L"\\\\?\\" + text);
}

}  // namespace dovra::platform::os
