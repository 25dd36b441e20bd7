/*
 * Turns page strings into UTF-8 only when the whole string is valid Unicode, either by checking an
 * engine's UTF-8 against the string's UTF-16 length or by encoding UTF-16 here; callers word a
 * refusal with invalid_text_refusal.
 */
#include "shell/bridge_text.hpp"

#include "json/reader.hpp"

namespace dovra::platform::shell {

std::optional<std::string> bridge_text_from_utf8(std::string_view utf8, std::size_t utf16_length) {
    if (!json::is_utf8(utf8)) return std::nullopt;
    // Valid UTF-8: one code unit per sequence, two for a four-byte one (a surrogate pair).
    std::size_t units = 0;
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        // A byte of the form 10xxxxxx continues a sequence and adds nothing. Example: "a", U+00E9
        // and U+1F600 take 1 + 2 + 4 bytes and count 1 + 1 + 2 = 4 units.
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    if (units != utf16_length) return std::nullopt;
    return std::string(utf8);
}

std::optional<std::string> bridge_text_from_utf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;  // a trailing half alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 == utf16.size()) return std::nullopt;
            const char32_t lo = utf16[i + 1];
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i
            // skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            ++i;
        }
        // One to four bytes by range; a NUL unit becomes a 0 byte and stays, since the length
        // travels with the string.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string invalid_text_refusal(std::string_view key) {
    return "`" + std::string(key) + "` of the call is not valid Unicode text";
}

}  // namespace dovra::platform::shell
