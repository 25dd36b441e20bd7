// Paths on Windows are UTF-16; drive letters compare without case, and paths display as UTF-8
// with backslashes.
#include "os/paths.hpp"
#include "os/windows/wide.hpp"

namespace dovra::platform::os {
namespace {

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// End of the piece that starts at i (the next separator or the end).
std::size_t piece_end(const std::wstring& s, std::size_t i) {
    while (i < s.size() && !separator(s[i])) ++i;
    return i;
}

// The root's length: "\\?\C:\", "\\?\UNC\server\share\", "\\?\Volume{...}\", "\\.\device\",
// "\\server\share\", "C:\", "C:" or "\", each with the separator after it when there is one.
std::size_t root_length(const std::wstring& s) {
    auto with_separator = [&](std::size_t n) { return n < s.size() && separator(s[n]) ? n + 1 : n; };
    const bool verbatim = s.starts_with(L"\\\\?\\") || s.starts_with(L"\\\\.\\");
    if (verbatim) {
        std::size_t i = 4;
        if (s.size() >= i + 2 && letter(s[i]) && s[i + 1] == L':') return with_separator(i + 2);
        if (s.compare(i, 4, L"UNC\\") == 0) {
            i = piece_end(s, i + 4);                     // server
            return with_separator(piece_end(s, i + 1));  // share
        }
        return with_separator(piece_end(s, i));
    }
    if (s.size() >= 2 && separator(s[0]) && separator(s[1])) {
        const std::size_t server = piece_end(s, 2);
        if (server >= s.size()) return s.size();
        return with_separator(piece_end(s, server + 1));
    }
    if (s.size() >= 2 && letter(s[0]) && s[1] == L':') return with_separator(2);
    if (!s.empty() && separator(s[0])) return 1;
    return 0;
}

// The position of the drive letter in a root such as "C:\" or "\\?\C:\"; none for other texts.
std::optional<std::size_t> drive_letter_at(const std::wstring& s) {
    std::size_t i = s.starts_with(L"\\\\?\\") ? 4 : 0;
    if (s.size() < i + 2 || !letter(s[i]) || s[i + 1] != L':') return std::nullopt;
    if (s.size() > i + 3 || (s.size() == i + 3 && !separator(s[i + 2]))) return std::nullopt;
    return i;
}

}  // namespace

PathRootSplit path_split_root(const fs::path& path) {
    const std::wstring& s = path.native();
    const std::size_t n = root_length(s);
    return {fs::path(s.substr(0, n)), fs::path(s.substr(n))};
}

bool path_component_equal(const fs::path& a, const fs::path& b) {
    const std::wstring& x = a.native();
    const std::wstring& y = b.native();
    if (x.size() != y.size()) return false;
    const auto at = drive_letter_at(x);
    if (at && drive_letter_at(y) == at) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (i == *at ? upper(x[i]) != upper(y[i]) : x[i] != y[i]) return false;
        }
        return true;
    }
    return x == y;
}

std::string path_display(const fs::path& path) { return win::wide_to_utf8(path.native()); }

}  // namespace dovra::platform::os
