#pragma once
// The address of a project at the error-tracking service:
//   scheme://public_key@host[:port]/[path/]project_id
// The public key is the only credential. It is kept out of every error text all the same: a DSN
// is a build setting, and texts of this layer may end up on a console or in a report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace dovra::platform::tracker {

struct Dsn {
    std::string scheme;                // "http" or "https"
    std::string public_key;            // letters and digits
    std::string host;                  // as the URL parser gives it (IPv6 in brackets)
    std::optional<std::uint16_t> port; // none when absent or the scheme's default
    std::string path;                  // "/" or "/some/prefix/"
    std::string project_id;            // decimal digits
};

// The error names what is wrong, never the key.
Result<Dsn, std::string> dsn_parse(std::string_view text);

// The DSN written back in its canonical form.
std::string dsn_to_string(const Dsn& dsn);
// The origin envelopes are posted to, {scheme}://{host}[:port]: what a page's policy must let it
// connect to.
std::string dsn_origin(const Dsn& dsn);
// Where envelopes are posted: {scheme}://{host}[:port]{path}api/{project_id}/envelope/
std::string dsn_envelope_url(const Dsn& dsn);
// The value of X-Sentry-Auth.
std::string dsn_auth_header(const Dsn& dsn);

}  // namespace dovra::platform::tracker
