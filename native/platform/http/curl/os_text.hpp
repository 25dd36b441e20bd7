#pragma once
// Which OS error a failed transfer carries, read from curl's texts: the other system-specific part
// of the curl backend. curl's own error number (CURLINFO_OS_ERRNO) can be left over from a later
// call, so a code the failure text names wins over it.

#include <optional>
#include <string_view>

namespace dovra::platform::http::detail {

// The OS code that one of curl's failure texts names, none where it names none. POSIX: the errno of
// the socket conditions curl words itself ("Connection reset by peer"). Windows: the Winsock code of
// curl's own wording ("Connection was reset"), or the status of the system TLS service, which curl
// writes in hexadecimal ("SEC_E_DECRYPT_FAILURE (0x80090330)"), as the signed 32-bit number.
std::optional<int> os_code_in_text(std::string_view text);

// Whether the TLS layer states some failures only in curl's informational lines, so that the
// client must read those for the code (Schannel's decrypt failures).
bool tls_failures_in_info_lines();

}  // namespace dovra::platform::http::detail
