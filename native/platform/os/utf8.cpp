/*
 * Checks and repairs UTF-8 one sequence at a time. step_at measures the sequence at an offset;
 * utf8_valid stops at the first bad one, and utf8_lossy copies good sequences and writes U+FFFD
 * for each bad prefix.
 */
#include "os/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace dovra::platform::os {
namespace {

struct Step {
    std::size_t len;  // bytes taken
    bool ok;          // a whole, well-formed sequence; otherwise the maximal ill-formed prefix
};

// The sequence starting at i, by the table of well-formed UTF-8 byte sequences.
Step step_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return {1, true};
    std::size_t need;
    // The second byte's range narrows for E0 and F0 (overlong forms), ED (surrogates) and F4
    // (above U+10FFFF).
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5 to FF and stray continuation bytes (80 to BF) count as one ill-formed byte.
        return {1, false};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k, ++len) {
        // Input that ends mid-sequence returns the bytes seen so far; a final E2 82 becomes a
        // single U+FFFD.
        if (i + len >= s.size()) return {len, false};
        const std::uint8_t b = byte(i + len);
        const std::uint8_t min = k == 0 ? lo : 0x80;
        const std::uint8_t max = k == 0 ? hi : 0xBF;
        // The offending byte is not taken, so the next step starts on it; E2 41 gives {1, false},
        // and the 'A' is then kept.
        if (b < min || b > max) return {len, false};
    }
    return {len, true};
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        Step st = step_at(bytes, i);
        if (!st.ok) return false;
        i += st.len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Step st = step_at(bytes, i);
        if (st.ok) {
            out.append(bytes.substr(i, st.len));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        // len is at least 1, so the loop always advances.
        i += st.len;
    }
    return out;
}

}  // namespace dovra::platform::os
