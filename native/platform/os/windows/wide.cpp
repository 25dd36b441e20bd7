/*
 * Converts between UTF-8 and UTF-16 by hand: each sequence is decoded to a code point, then
 * re-encoded. Neither direction fails, because malformed input turns into U+FFFD. The two helpers
 * encode one code point each and expect it to be in range.
 */
#include "os/windows/wide.hpp"

namespace dovra::platform::os::win {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// For example, U+00E9 is below 0x800 and becomes C3 A9: 0xC0|(0xE9>>6) is 0xC3, and
// 0x80|(0xE9&0x3F) is 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void append_wide(std::wstring& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<wchar_t>(c));
    } else {
        // For example, U+1F600 minus 0x10000 is 0xF600, which gives D83D (0xD800|0x3D) and DE00
        // (0xDC00|0x200).
        c -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 | (c & 0x3FF)));
    }
}

}  // namespace

std::wstring utf8_to_wide(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    while (i < s.size()) {
        const std::uint8_t b0 = byte(i);
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            continue;
        }
        std::size_t need;
        std::uint8_t lo = 0x80, hi = 0xBF;
        char32_t c;
        // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, reach the else
        // branch and become one U+FFFD each.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            c = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            c = b0 & 0x0F;
            // Narrowing the first continuation byte's range rejects overlong forms (after E0 and
            // F0), surrogates (after ED) and code points above U+10FFFF (after F4).
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            c = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        std::size_t len = 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++len) {
            // On a truncated or bad continuation, len counts only the valid bytes, so i resumes at
            // the offending byte. For example, E2 82 41 gives U+FFFD, then 'A'.
            if (i + len >= s.size()) {
                ok = false;
                break;
            }
            const std::uint8_t b = byte(i + len);
            if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) {
                ok = false;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        append_wide(out, ok ? c : kReplacement);
        i += len;
    }
    return out;
}

std::string wide_to_utf8(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Casting through char16_t keeps the unit in 0 to FFFF, whatever the signedness of
        // wchar_t.
        const char32_t u = static_cast<char16_t>(w[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
            const char32_t low = static_cast<char16_t>(w[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    return out;
}

}  // namespace dovra::platform::os::win
