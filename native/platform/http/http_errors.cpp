/*
 * Builds every HttpError the client reports, so each condition gets one wording. Each public maker
 * picks a kind and a phrase, adds " for url (URL)" through for_url where the message names the
 * URL, and fills the error through make. Only send_error and body_error, and the makers built on
 * them, copy the connect and timeout flags from a Cause; only status_error sets a status.
 */
#include "http/http_errors.hpp"

#include <utility>

#include "http/http.hpp"

namespace dovra::platform::http::errors {

namespace {

// Fills only the fields every error has; connect, timeout and status keep HttpError's defaults
// unless the caller sets them afterwards.
HttpError make(HttpErrorKind kind, std::string message, std::string url, std::vector<ErrorSource> sources) {
    HttpError e;
    e.kind = kind;
    e.message = std::move(message);
    e.url = std::move(url);
    e.sources = std::move(sources);
    return e;
}

// Appends the URL in parentheses, e.g. what "builder error" and url U give "builder error for url
// (U)".
std::string for_url(std::string_view what, const std::string& url) {
    std::string out(what);
    out += " for url (";
    out += url;
    out += ")";
    return out;
}

// Wraps one text as the single source under the message.
std::vector<ErrorSource> one(std::string_view text) { return {ErrorSource::of_text(std::string(text))}; }

}  // namespace

// The head and body timeouts share this source, so both read the same "operation timed out" text
// under their own message.
IoError timed_out() { return IoError::with_kind(IoKind::timed_out, std::string(kTimedOut)); }

HttpError send_error(std::string url, Cause cause) {
    auto message = for_url("error sending request", url);
    HttpError e = make(cause.kind, std::move(message), std::move(url), std::move(cause.sources));
    e.connect = cause.connect;
    e.timeout = cause.timeout;
    return e;
}

HttpError closed_before_head(std::string url) {
    // Kind request with neither flag set: the connection ended, not a limit and not the connection
    // setup.
    return send_error(std::move(url), Cause{HttpErrorKind::request, one(kClosedBeforeMessage), false, false});
}

HttpError head_timeout(std::string url) {
    // Kind timeout with the timeout flag set and connect left false, since the connection was
    // already made.
    return send_error(std::move(url), Cause{HttpErrorKind::timeout, {ErrorSource::of_io(timed_out())}, false, true});
}

HttpError body_error(std::string url, Cause cause) {
    // Unlike send_error, the message carries no URL suffix; the URL is kept only in the error's
    // url field.
    HttpError e = make(cause.kind, "error reading a body from connection", std::move(url), std::move(cause.sources));
    e.connect = cause.connect;
    e.timeout = cause.timeout;
    return e;
}

HttpError body_cut_short(std::string url) {
    return body_error(std::move(url), Cause{HttpErrorKind::body, one(kEndOfFileBeforeLength), false, false});
}

HttpError body_timeout(std::string url) {
    return body_error(std::move(url), Cause{HttpErrorKind::timeout, {ErrorSource::of_io(timed_out())}, false, true});
}

HttpError decode_error(std::string url, std::vector<ErrorSource> sources) {
    return make(HttpErrorKind::decode, "error decoding response body", std::move(url), std::move(sources));
}

HttpError status_error(int status, std::string url) {
    // Any status below 500 counts as a client error; e.g. 404 gives "HTTP status client error (404
    // Not Found) for url (U)", 503 the server form. The error has no sources.
    std::string message = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
    message += std::to_string(status);
    message += " ";
    message += status_reason(status);
    message += ")";
    message = for_url(message, url);
    HttpError e = make(HttpErrorKind::status, std::move(message), std::move(url), {});
    e.status = status;
    return e;
}

HttpError redirect_error(std::string url, std::string_view reason) {
    auto message = for_url("error following redirect", url);
    return make(HttpErrorKind::redirect, std::move(message), std::move(url), one(reason));
}

HttpError builder_error(std::string url, std::vector<ErrorSource> sources) {
    // An empty URL drops the " for url (...)" suffix, e.g. when the client itself could not be set
    // up.
    auto message = url.empty() ? std::string("builder error") : for_url("builder error", url);
    return make(HttpErrorKind::builder, std::move(message), std::move(url), std::move(sources));
}

}  // namespace dovra::platform::http::errors
