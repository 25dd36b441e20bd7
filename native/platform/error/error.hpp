#pragma once
// Error values shared by every layer: I/O errors with their OS code, HTTP client errors with the
// chain of causes under them, JSON reading errors with their position, and ContextError, which
// stacks step descriptions over any of these and renders the whole chain as one line of text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/result.hpp"

namespace dovra {

enum class IoKind {
    other,
    not_found,
    permission_denied,
    already_exists,
    timed_out,
    connection_reset,
    connection_refused,
    connection_aborted,
    broken_pipe,
    interrupted,
    would_block,
    invalid_input,
    invalid_data,
    unexpected_eof,
    storage_full,
    read_only_filesystem,
    resource_busy,
    executable_file_busy,
    directory_not_empty,
    not_a_directory,
    is_a_directory,
    unsupported,
};

// An I/O error carries either the OS error code it came from, or a kind and a message given where
// it was made. Its text is the OS message for the code followed by " (os error N)", or the message.
class IoError {
public:
    static IoError from_os(int code);
    static IoError with_kind(IoKind kind, std::string message);
    // The error of the last failed system call on this thread (errno on Linux, GetLastError on
    // Windows).
    static IoError last_os_error();

    std::optional<int> os_code() const { return code_; }
    IoKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string to_string() const;

private:
    IoError(std::optional<int> code, IoKind kind, std::string message)
        : code_(code), kind_(kind), message_(std::move(message)) {}
    std::optional<int> code_;
    IoKind kind_;
    std::string message_;
};

std::string io_error_to_string(const IoError& e);

// Platform backend: the system's message for an OS code (trailing white space removed) and the kind
// the code stands for.
std::string os_error_message(int code);
IoKind os_error_kind(int code);
int last_os_error_code();

// The classes the network tagging and the HTTP client's timeout test look for. A code has its class
// by a fixed table (the system's timeout and reset codes); an error without a code by its kind.
bool io_error_in_timed_out_class(const IoError& e);
bool io_error_in_reset_class(const IoError& e);

// One layer under an HTTP client error (connection, TLS, I/O), outermost first.
struct ErrorSource {
    std::string text;               // the layer's own text when it is not an I/O error
    std::optional<IoError> io;      // set when the layer is an I/O error
    bool protocol_timeout = false;  // a time limit of the client's protocol layer expired here

    static ErrorSource of_io(IoError e) { return ErrorSource{{}, std::move(e), false}; }
    static ErrorSource of_text(std::string t, bool timeout = false) {
        return ErrorSource{std::move(t), std::nullopt, timeout};
    }
    std::string to_string() const { return io ? io->to_string() : text; }
};

enum class HttpErrorKind { builder, request, connect, timeout, redirect, status, body, decode };

// An error of the HTTP client. `message` is the client's own text; the layers beneath it are in
// `sources`. The backends fill in `timeout` and `connect` when one of the client's own limits
// expired or the connection could not be established.
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::request;
    std::string message;
    std::optional<int> status;
    std::string url;
    bool timeout = false;
    bool connect = false;
    std::vector<ErrorSource> sources;

    std::string to_string() const;  // message, then each source, joined by ": "
};

bool http_error_is_timeout(const HttpError& e);
bool http_error_is_connect(const HttpError& e);

// A JSON reading error. line 0 means no position is known.
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    std::string to_string() const;  // "{} at line {} column {}"
};

std::string json_error_to_string(const JsonError& e);

// A cause with the contexts of the steps that failed stacked over it.
class ContextError {
public:
    using Cause = std::variant<IoError, HttpError, JsonError, std::string>;

    ContextError(IoError e) : cause_(std::move(e)) {}
    ContextError(HttpError e) : cause_(std::move(e)) {}
    ContextError(JsonError e) : cause_(std::move(e)) {}
    explicit ContextError(std::string message) : cause_(std::move(message)) {}

    const Cause& cause() const { return cause_; }
    // Innermost first: the last one added is the outermost.
    const std::vector<std::string>& contexts() const { return contexts_; }
    void add_context(std::string context) { contexts_.push_back(std::move(context)); }
    ContextError with_context(std::string context) && {
        add_context(std::move(context));
        return std::move(*this);
    }

    template <class T>
    const T* cause_as() const { return std::get_if<T>(&cause_); }

private:
    Cause cause_;
    std::vector<std::string> contexts_;
};

ContextError error_msg(std::string message);

// The whole chain as one line: outermost context first, then the cause and its sources, joined
// by ": ".
std::string chain_text(const ContextError& e);

template <class T>
using Res = Result<T, ContextError>;

namespace detail {
template <class F>
std::string context_text(F&& f) {
    if constexpr (std::is_invocable_v<F>) {
        return std::string(std::forward<F>(f)());
    } else {
        return std::string(std::forward<F>(f));
    }
}
}  // namespace detail

// Puts a context over the error of a failed step. The context may be a text or a callable that
// makes it, which only runs when the step failed.
template <class T, class E, class C>
Res<T> error_with_context(Result<T, E>&& r, C&& context) {
    if (r.ok()) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(r).value();
        }
    }
    ContextError err(std::move(r).error());
    err.add_context(detail::context_text(std::forward<C>(context)));
    return fail(std::move(err));
}

template <class C>
ContextError error_with_context(ContextError err, C&& context) {
    err.add_context(detail::context_text(std::forward<C>(context)));
    return err;
}

}  // namespace dovra
