/*
 * Parses a DSN text with the URL parser into its parts, refusing anything beyond scheme, public
 * key, host, optional port, path and numeric project id. From those parts it builds the canonical
 * DSN, the origin, the envelope address and the auth header value. No error text here contains the
 * key.
 */
#include "tracker/dsn.hpp"

#include <algorithm>

#include "error/ascii.hpp"
#include "tracker/sdk.hpp"
#include "url/url.hpp"

namespace dovra::platform::tracker {

namespace {

// An empty text never passes, so an empty key or project id fails this test too.
bool all_of_class(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }

}  // namespace

Result<Dsn, std::string> dsn_parse(std::string_view text) {
    auto parsed = url::url_parse(text);
    if (!parsed.ok()) return fail(std::move(parsed).error());
    const auto& u = parsed.value();
    Dsn dsn;
    dsn.scheme = std::string(u.scheme());
    if (dsn.scheme != "http" && dsn.scheme != "https") return fail(std::string("scheme is not http or https"));
    if (!u.host() || u.host()->empty()) return fail(std::string("no host"));
    if (u.username().empty()) return fail(std::string("no public key"));
    if (!u.password().empty()) return fail(std::string("a secret key is not accepted"));
    if (!all_of_class(u.username(), ascii_is_alnum)) return fail(std::string("the public key is not made of letters and digits"));
    if (u.query() || u.fragment()) return fail(std::string("a query or fragment is not accepted"));
    const std::string_view path = u.path();
    // The project id is the path's last segment: "/prefix/42" gives slash 7, project "42" and path
    // "/prefix/". A path without a slash gives npos, and npos + 1 wraps to 0, so the whole path is
    // tried as the id.
    const auto slash = path.rfind('/');
    const std::string_view project = path.substr(slash + 1);
    if (project.empty()) return fail(std::string("no project id"));
    if (!all_of_class(project, ascii_is_digit)) return fail(std::string("the project id is not a number"));
    dsn.public_key = std::string(u.username());
    dsn.host = std::string(*u.host());
    dsn.port = u.port();
    dsn.path = std::string(path.substr(0, slash + 1));
    dsn.project_id = std::string(project);
    return dsn;
}

std::string dsn_to_string(const Dsn& dsn) {
    std::string out = dsn.scheme + "://" + dsn.public_key + "@" + dsn.host;
    // The port is written only when the parser gave one.
    if (dsn.port) out += ":" + std::to_string(*dsn.port);
    return out + dsn.path + dsn.project_id;
}

std::string dsn_origin(const Dsn& dsn) {
    std::string out = dsn.scheme + "://" + dsn.host;
    if (dsn.port) out += ":" + std::to_string(*dsn.port);
    return out;
}

std::string dsn_envelope_url(const Dsn& dsn) { return dsn_origin(dsn) + dsn.path + "api/" + dsn.project_id + "/envelope/"; }

std::string dsn_auth_header(const Dsn& dsn) {
    return "Sentry sentry_version=7, sentry_key=" + dsn.public_key + ", sentry_client=" + std::string(kSdkName) + "/" +
           std::string(kSdkVersion);
}

}  // namespace dovra::platform::tracker
