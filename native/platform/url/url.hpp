#pragma once
// Absolute URLs: parsed into their parts, edited segment by segment, written back as text. The
// rules follow the WHATWG URL standard for what this program meets (the update server, the HTTP
// client's requests, the tracker's DSN). Hosts outside ASCII are refused rather than mapped: no
// built-in or configured URL of ours needs international names.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace dovra::platform::url {

class ParsedUrl {
public:
    // Lower case, without the ':'.
    std::string_view scheme() const { return scheme_; }
    // Percent-encoded as written in the URL; empty when absent.
    std::string_view username() const { return username_; }
    std::string_view password() const { return password_; }
    // Lower case for http(s), ws(s), ftp and file; IPv6 addresses in brackets. None when the URL
    // has no authority ("mailto:x", "unix:/run/s").
    std::optional<std::string_view> host() const;
    // The port written in the URL; none when absent or equal to the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<std::uint16_t> port_or_known_default() const;
    // The serialized path: "/" at least for http(s) and the other special schemes; the opaque rest
    // of the URL for a cannot-be-a-base URL.
    std::string_view path() const { return path_; }
    // Without the leading '?' or '#'.
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    bool is_special() const;
    // "mailto:x", "data:...": no host and a path that is not made of segments.
    bool cannot_be_a_base() const { return opaque_path_; }

private:
    friend Result<ParsedUrl, std::string> url_parse(std::string_view input);
    friend class PathSegmentsMut;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    bool opaque_path_ = false;
};

// Parses an absolute URL. The error is a short description ("relative URL without a base",
// "empty host", "invalid port number", ...).
Result<ParsedUrl, std::string> url_parse(std::string_view input);

// Appends segments to a URL's path. Holds a reference to the URL: use it while the URL lives.
class PathSegmentsMut {
public:
    // Appends one segment, percent-encoded so that it stays one segment. "." and ".." are skipped;
    // tab, line feed and carriage return are dropped.
    PathSegmentsMut& push(std::string_view segment);

private:
    friend Result<PathSegmentsMut, Unit> url_path_segments_mut(ParsedUrl& url);
    explicit PathSegmentsMut(ParsedUrl& url) : url_(&url) {}
    ParsedUrl* url_;
};

// Fails for a cannot-be-a-base URL, whose path has no segments.
Result<PathSegmentsMut, Unit> url_path_segments_mut(ParsedUrl& url);

void url_push_segments(PathSegmentsMut& segments, std::initializer_list<std::string_view> pieces);
void url_push_segments(PathSegmentsMut& segments, std::span<const std::string_view> pieces);

std::string url_to_string(const ParsedUrl& url);

}  // namespace dovra::platform::url
