#pragma once
// This system's codes for the errors the tests provoke or name, so that one test reads the same on
// every system.
#ifdef _WIN32
namespace dovra::test {
inline constexpr int access_denied_code = 5;           // ERROR_ACCESS_DENIED
inline constexpr int not_found_code = 2;               // ERROR_FILE_NOT_FOUND
inline constexpr int disk_full_code = 112;             // ERROR_DISK_FULL
inline constexpr int connection_refused_code = 10061;  // WSAECONNREFUSED
inline constexpr int connection_reset_code = 10054;    // WSAECONNRESET
inline constexpr int address_in_use_code = 10048;      // WSAEADDRINUSE
// A folder opened as a file.
inline constexpr int is_a_directory_code = 5;  // ERROR_ACCESS_DENIED
// A folder made below a file: the parent is missing (3), and making it finds the file (183).
inline constexpr int not_a_directory_code = 183;  // ERROR_ALREADY_EXISTS
// A folder made where a file is.
inline constexpr int exists_code = 183;  // ERROR_ALREADY_EXISTS
}  // namespace dovra::test
#else
#include <cerrno>
namespace dovra::test {
inline constexpr int access_denied_code = EACCES;
inline constexpr int not_found_code = ENOENT;
inline constexpr int disk_full_code = ENOSPC;
inline constexpr int connection_refused_code = ECONNREFUSED;
inline constexpr int connection_reset_code = ECONNRESET;
inline constexpr int address_in_use_code = EADDRINUSE;
inline constexpr int is_a_directory_code = EISDIR;
inline constexpr int not_a_directory_code = ENOTDIR;
inline constexpr int exists_code = EEXIST;
}  // namespace dovra::test
#endif

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace dovra::test {

// The text of an OS error as the system gives it. Linux's strerror texts are fixed; Windows' come
// from FormatMessageW and differ between Windows and Wine, so there what is pinned is the system's
// text with its line ending trimmed, then the code.
inline std::string os_error_text([[maybe_unused]] int code, std::string_view linux_text) {
#ifdef _WIN32
    (void)linux_text;
    const std::string message = os_error_message(code);
    EXPECT_FALSE(message.empty()) << code;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << code;
    EXPECT_NE(message.back(), ' ') << code;
    return message + " (os error " + std::to_string(code) + ")";
#else
    return std::string(linux_text);
#endif
}

}  // namespace dovra::test
