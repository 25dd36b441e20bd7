#pragma once
// Every error text of the HTTP client is made here, so that each backend words the same condition
// the same way: the update engine, the error reporter and the page sort failures by these phrases.

#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace dovra::platform::http::errors {

inline constexpr std::string_view kConnectLayer = "client error (Connect)";
inline constexpr std::string_view kDnsLayer = "dns error";
inline constexpr std::string_view kTlsHandshakeLayer = "tls handshake failed";
inline constexpr std::string_view kPeerCertificateLayer = "invalid peer certificate";
inline constexpr std::string_view kConnectionLayer = "connection error";
inline constexpr std::string_view kTimedOut = "operation timed out";
inline constexpr std::string_view kClosedBeforeMessage = "connection closed before message completed";
inline constexpr std::string_view kEndOfFileBeforeLength = "end of file before message length reached";
inline constexpr std::string_view kTooManyRedirects = "too many redirects";
inline constexpr std::string_view kRedirectLoop = "redirect loop detected";
inline constexpr std::string_view kRedirectToHttp = "redirect from https to http refused";
inline constexpr std::string_view kRedirectScheme = "redirect to a URL that is not http or https";
inline constexpr std::string_view kSchemeNotHttp = "URL scheme is not http or https";
inline constexpr std::string_view kInvalidHeader = "invalid header";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kBackendSetup = "the HTTP backend could not be set up";
inline constexpr std::string_view kResumeFailed = "transfer could not be resumed";

// What failed under the message: the layers, and whether a limit or the connection setup failed.
struct Cause {
    HttpErrorKind kind = HttpErrorKind::request;
    std::vector<ErrorSource> sources;
    bool connect = false;
    bool timeout = false;
};

// The I/O error a source carries when one of the client's own time limits expired.
IoError timed_out();

// Failures before a whole response head: "error sending request for url (URL)".
HttpError send_error(std::string url, Cause cause);
// The connection ended before a whole response head arrived.
HttpError closed_before_head(std::string url);
// No byte arrived within the read timeout while waiting for the head.
HttpError head_timeout(std::string url);

// Failures while reading a body: "error reading a body from connection".
HttpError body_error(std::string url, Cause cause);
HttpError body_cut_short(std::string url);
HttpError body_timeout(std::string url);
// The body's framing could not be decoded: "error decoding response body".
HttpError decode_error(std::string url, std::vector<ErrorSource> sources);

// "HTTP status client error (404 Not Found) for url (URL)" and the server-error form.
HttpError status_error(int status, std::string url);

// "error following redirect for url (URL)", with the reason below it.
HttpError redirect_error(std::string url, std::string_view reason);

// The request or the client could not be set up: "builder error" (and " for url (URL)").
HttpError builder_error(std::string url, std::vector<ErrorSource> sources);

}  // namespace dovra::platform::http::errors
