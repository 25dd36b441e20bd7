/*
 * Renders the shared error types as text and sorts them into the timeout, reset and connect
 * classes. An IoError comes either from an OS code, with its kind and message looked up through
 * the platform backend, or from a given kind and message with no code. The class tests trust an OS
 * code first and fall back to the kind only when there is no code.
 */
#include "error/error.hpp"

#include <algorithm>
#include <array>

namespace dovra {

IoError IoError::from_os(int code) { return IoError(code, os_error_kind(code), os_error_message(code)); }

IoError IoError::with_kind(IoKind kind, std::string message) {
    return IoError(std::nullopt, kind, std::move(message));
}

IoError IoError::last_os_error() { return from_os(last_os_error_code()); }

std::string IoError::to_string() const {
    if (!code_) return message_;
    return message_ + " (os error " + std::to_string(*code_) + ")";
}

std::string io_error_to_string(const IoError& e) { return e.to_string(); }

namespace {
// The system's codes for a timed-out operation and for a reset connection.
constexpr std::array<int, 17> kTimedOutCodes = {121,  258,  594,  995,  1053,  1121,  1460,  5910, 7012,
                                                7040, 8014, 8226, 9705, 10060, 13805, 15402, 15403};
constexpr int kResetCode = 10054;
}  // namespace

bool io_error_in_timed_out_class(const IoError& e) {
    // When a code is present, only the table decides: an error whose code is outside it is not
    // timed out, even if its kind is timed_out.
    if (auto code = e.os_code()) {
        return std::find(kTimedOutCodes.begin(), kTimedOutCodes.end(), *code) != kTimedOutCodes.end();
    }
    return e.kind() == IoKind::timed_out;
}

bool io_error_in_reset_class(const IoError& e) {
    if (auto code = e.os_code()) return *code == kResetCode;
    return e.kind() == IoKind::connection_reset;
}

std::string HttpError::to_string() const {
    std::string out = message;
    for (const auto& s : sources) {
        out += ": ";
        out += s.to_string();
    }
    return out;
}

bool http_error_is_timeout(const HttpError& e) {
    if (e.timeout) return true;
    // Besides the client's own flag, a source counts when a protocol limit marked it or when its
    // I/O error is in the timed-out class.
    return std::any_of(e.sources.begin(), e.sources.end(), [](const ErrorSource& s) {
        return s.protocol_timeout || (s.io && io_error_in_timed_out_class(*s.io));
    });
}

bool http_error_is_connect(const HttpError& e) { return e.connect; }

std::string JsonError::to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string json_error_to_string(const JsonError& e) { return e.to_string(); }

ContextError error_msg(std::string message) { return ContextError(std::move(message)); }

// Contexts stored as ["open", "load"] over an I/O cause give "load: open: <io text>"; an HttpError
// cause adds its sources after its message.
std::string chain_text(const ContextError& e) {
    std::string out;
    for (auto it = e.contexts().rbegin(); it != e.contexts().rend(); ++it) {
        out += *it;
        out += ": ";
    }
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, std::string>) {
                out += c;
            } else {
                out += c.to_string();
            }
        },
        e.cause());
    return out;
}

}  // namespace dovra
