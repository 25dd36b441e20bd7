// The parts of the HTTP client that do not depend on the backend.
#include <algorithm>

#include "error/ascii.hpp"
#include "http/http.hpp"
#include "http/http_errors.hpp"

namespace dovra::platform::http {

namespace {

// Folds ASCII only, so header names compare the same whatever the process locale is.
bool equal_ignoring_case(std::string_view a, std::string_view b) { return ascii_equal_ignoring_case(a, b); }

// Bodies of unknown or huge announced length grow as they arrive instead of reserving it all.
constexpr std::uint64_t kMaxBodyReserve = 16u * 1024 * 1024;

}  // namespace

HttpClientBuilder http_client_builder() { return HttpClientBuilder{}; }

HttpRequest http_get(HttpClient& client, std::string url) { return HttpRequest(client, std::move(url)); }

HttpRequest http_post(HttpClient& client, std::string url, std::string body) {
    return HttpRequest(client, std::move(url), HttpMethod::post, std::move(body));
}

// Gives the reason phrase for each known code; any other code, such as 299 or 600, gets the
// placeholder text.
std::string_view status_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// Returns the first header whose name matches regardless of ASCII case, so asking for
// "content-type" finds "Content-Type", and later duplicates are never seen. The view points into
// the response's headers and lives only as long as the response.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
        if (equal_ignoring_case(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> response_content_length(const Response& response) { return response.content_length(); }

// Statuses 400 through 599 inclusive fail with a status error carrying the URL; a status of 399 or
// 600 passes the response through.
Result<Response, HttpError> response_error_for_status(Response&& response) {
    const int status = response.status();
    if (status >= 400 && status <= 599) return fail(errors::status_error(status, response.url()));
    return std::move(response);
}

namespace {

// Reserves the announced length capped at 16 MiB: an announced 100 MiB reserves 16 MiB, 4 KiB
// reserves 4 KiB, and no length reserves nothing, letting the vector grow as chunks arrive.
std::vector<std::byte> reserved_body(const Response& response) {
    std::vector<std::byte> body;
    if (auto length = response.content_length()) body.reserve(static_cast<std::size_t>(std::min(*length, kMaxBodyReserve)));
    return body;
}

// Copies the chunk's bytes to the end of the body, growing it past any reservation as needed.
void append(std::vector<std::byte>& body, const Chunk& chunk) {
    auto bytes = chunk.bytes();
    body.insert(body.end(), bytes.begin(), bytes.end());
}

}  // namespace

runtime::Task<Result<std::vector<std::byte>, HttpError>> response_body(Response&& response) {
    // The response is moved into a local first, because a coroutine keeps only the reference
    // parameter, which may no longer refer to a live object once the coroutine suspends.
    Response owned = std::move(response);
    std::vector<std::byte> body = reserved_body(owned);
    for (;;) {
        auto chunk = co_await response_body_next_chunk(owned);
        // A failed chunk ends the read with that error, and the bytes gathered so far are
        // discarded.
        if (!chunk.ok()) co_return fail(std::move(chunk).error());
        // An empty next-chunk result marks the end of the body, and everything appended so far is
        // returned.
        if (!chunk.value()) co_return body;
        append(body, *chunk.value());
    }
}

Result<std::vector<std::byte>, HttpError> response_body_blocking(Response&& response) {
    // This runs the same loop as response_body, but each chunk is read by blocking the calling
    // thread; either way, the caller's response is left moved-from.
    Response owned = std::move(response);
    std::vector<std::byte> body = reserved_body(owned);
    for (;;) {
        auto chunk = response_body_next_chunk_blocking(owned);
        if (!chunk.ok()) return fail(std::move(chunk).error());
        if (!chunk.value()) return body;
        append(body, *chunk.value());
    }
}

}  // namespace dovra::platform::http
