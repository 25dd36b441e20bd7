#include "http/curl/os_text.hpp"

#include <winsock2.h>

#include <cstdint>

namespace dovra::platform::http::detail {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first "(0x8XXXXXXX)" in the text: a failure status (its top bit set) as Windows writes it.
std::optional<int> hresult_in(std::string_view text) {
    for (std::size_t at = text.find("(0x"); at != std::string_view::npos; at = text.find("(0x", at + 1)) {
        if (at + 12 > text.size() || text[at + 11] != ')') continue;
        std::uint32_t value = 0;
        bool ok = true;
        for (std::size_t i = at + 3; i < at + 11; ++i) {
            const int d = hex_digit(text[i]);
            if (d < 0) {
                ok = false;
                break;
            }
            value = value * 16 + static_cast<std::uint32_t>(d);
        }
        if (ok && (value & 0x80000000u) != 0) return static_cast<int>(static_cast<std::int32_t>(value));
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> os_code_in_text(std::string_view text) {
    if (auto status = hresult_in(text)) return status;
    // curl's own words for the Winsock codes it reports.
    if (text.find("Connection was reset") != std::string_view::npos) return WSAECONNRESET;
    if (text.find("Connection was aborted") != std::string_view::npos) return WSAECONNABORTED;
    if (text.find("Connection refused") != std::string_view::npos) return WSAECONNREFUSED;
    if (text.find("Timed out") != std::string_view::npos) return WSAETIMEDOUT;
    return std::nullopt;
}

// Schannel states a failure to decrypt received data only as an informational line.
bool tls_failures_in_info_lines() { return true; }

}  // namespace dovra::platform::http::detail
