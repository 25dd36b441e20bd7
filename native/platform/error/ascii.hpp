#pragma once
// Character classes and case folding of ASCII alone. The C library's follow the process locale,
// which the window toolkit sets from the environment, and there may take bytes of UTF-8 text for
// letters; protocol text (schemes, header names, keys) is compared by its ASCII letters only.

#include <algorithm>
#include <string_view>

namespace dovra::platform {

constexpr bool ascii_is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_is_alnum(char c) { return ascii_is_digit(c) || ascii_is_alpha(c); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace dovra::platform
