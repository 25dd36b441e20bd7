/*
 * Finds the errno that curl's failure text names by plain substring search, trying reset, refused,
 * then broken pipe.
 */
#include "http/curl/os_text.hpp"

#include <cerrno>

namespace dovra::platform::http::detail {

std::optional<int> os_code_in_text(std::string_view text) {
    if (text.find("Connection reset by peer") != std::string_view::npos) return ECONNRESET;
    if (text.find("Connection refused") != std::string_view::npos) return ECONNREFUSED;
    if (text.find("Broken pipe") != std::string_view::npos) return EPIPE;
    // Any other text, including an empty one, names no code.
    return std::nullopt;
}

// OpenSSL's failures reach curl's error text.
bool tls_failures_in_info_lines() { return false; }

}  // namespace dovra::platform::http::detail
