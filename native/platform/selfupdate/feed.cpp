// Versions, the application manifest and the release feed: the parts that are plain text rules.
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "os/files.hpp"
#include "os/paths.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/system.hpp"

namespace dovra::platform::selfupdate {

namespace json = platform::json;

// Only the detail text is returned; the error's kind is not part of it.
std::string update_error_to_string(const SelfUpdateError& e) { return e.detail; }

// ---------------------------------------------------------------------------------------------
// Versions

namespace {

// False on an empty string, so "" never counts as a numeric identifier.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
    // No leading zeros in a numeric part.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports an error for values above the uint64 range, so such a part is treated as
    // invalid.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Allowed characters are ASCII letters, digits and '-'; empty identifiers fail.
bool identifier_ok(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Empty pieces are kept: "1..2" gives "1", "", "2" and "" gives one empty piece, which the
// callers' checks then reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

}  // namespace

// Example: "v1.2.3-rc.1+b.5" loses the 'v', has its build part checked and cut, then yields
// prerelease "rc.1" and core 1, 2, 3.
std::optional<SemVer> parse_semver(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    // Build metadata is validated and then dropped; SemVer never stores it, so it cannot affect
    // compare_semver.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        for (auto id : split(build, '.')) {
            if (!identifier_ok(id)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    std::string_view pre;
    // Only the first '-' splits: "1.2.3-rc-1" has prerelease "rc-1", since '-' is valid inside an
    // identifier.
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        // A trailing dash, as in "1.2.3-", is refused.
        if (pre.empty()) return std::nullopt;
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    SemVer v;
    auto ma = numeric_part(core[0]), mi = numeric_part(core[1]), pa = numeric_part(core[2]);
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            if (!identifier_ok(id)) return std::nullopt;
            // Numeric prerelease identifiers follow the same no-leading-zero rule as the core, so
            // "rc.01" fails.
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.prerelease.emplace_back(id);
        }
    }
    return v;
}

// Returns -1, 0 or 1, ordering by major, minor and patch, then prerelease identifiers one by one.
int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A release ranks above any of its prereleases.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // Example: 1.0.0-alpha against 1.0.0 gives -1; two releases of the same core give 0.
        return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
    }
    const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a.prerelease[i];
        const auto& y = b.prerelease[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Numeric identifiers compare as numbers; without leading zeros, length first.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            // Example: "9" against "10" returns -1 from the length test before any character
            // comparison.
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // When every shared identifier matches, the longer list ranks higher: "alpha" < "alpha.1".
    return cmp(a.prerelease.size(), b.prerelease.size());
}

// ---------------------------------------------------------------------------------------------
// sq.version

namespace {

// A flat object of string members; unknown members skipped.
template <class OnMember>
json::JsonResult<void> read_flat_object(json::Reader& r, std::string_view what, OnMember&& on_member) {
    // A non-object is reported as a type error naming `what`, without entering it.
    if (r.peek() != '{') return fail(r.invalid_type(what));
    if (auto e = r.enter(); !e) return fail(std::move(e).error());
    json::ObjectAccess obj(r);
    for (;;) {
        auto key = obj.next_key();
        if (!key) return fail(std::move(key).error());
        // An empty key result marks the end of the object.
        if (!*key) break;
        std::string k(**key);
        if (auto c = obj.colon(); !c) return fail(std::move(c).error());
        // The callback must consume exactly one value, either by reading it or skipping it, to
        // keep the loop in step with the text.
        if (auto m = on_member(r, k); !m) return fail(std::move(m).error());
    }
    auto end = r.end_object();
    if (!end) return fail(std::move(end).error());
    r.leave();
    return {};
}

}  // namespace

// Unknown keys are skipped; id must be present and non-empty, version a valid semver, exe a plain
// file name when given, and channel falls back to default_channel() when empty.
Result<AppManifest, std::string> parse_app_manifest(std::string_view text) {
    AppManifest m;
    bool has_id = false, has_version = false;
    json::Reader r(text);
    auto res = read_flat_object(r, "an application manifest", [&](json::Reader& rd, const std::string& k) -> json::JsonResult<void> {
        // The comma operator sets the presence flag before reading, so a present but empty id
        // still fails the emptiness check below.
        if (k == "id") return has_id = true, rd.read_string(m.id);
        if (k == "version") return has_version = true, rd.read_string(m.version);
        if (k == "channel") return rd.read_string(m.channel);
        if (k == "exe") return rd.read_string(m.exe);
        return rd.skip_value();
    });
    // finish() fails when anything follows the object.
    if (res) res = r.finish();
    if (!res) return fail(res.error().to_string());
    if (!has_id || m.id.empty()) return fail(std::string("missing id"));
    // The version is stored as written, so "v1.2.3" stays with its 'v'; only its validity is
    // checked.
    if (!has_version || !parse_semver(m.version)) return fail("invalid version \"" + m.version + "\"");
    if (!m.exe.empty() && !is_plain_file_name(m.exe)) return fail("invalid exe \"" + m.exe + "\"");
    if (m.channel.empty()) m.channel = std::string(default_channel());
    return m;
}

// Fields go out in a fixed order with a trailing newline; a channel filled in from the default is
// written too.
std::string serialize_app_manifest(const AppManifest& m) {
    json::Writer w(true);
    w.begin_object().field("id", m.id).field("version", m.version).field("channel", m.channel).field("exe", m.exe).end_object();
    return std::move(w).take() + "\n";
}

Result<AppManifest, std::string> read_app_manifest(const fs::path& file) {
    auto text = os::read_to_string(file);
    if (!text) return fail("Manifest file " + os::path_display(file) + " could not be read: " + text.error().to_string());
    auto m = parse_app_manifest(*text);
    if (!m) return fail("Manifest file " + os::path_display(file) + " is invalid: " + m.error());
    return std::move(m).value();
}

Result<void, IoError> write_app_manifest(const fs::path& file, const AppManifest& m) {
    fs::path tmp = file;
    tmp += ".tmp";
    {
        auto f = os::file_create(tmp);
        if (!f) return fail(std::move(f).error());
        if (auto w = f->write_all(serialize_app_manifest(m)); !w) return w;
        if (auto s = f->sync_all(); !s) return s;
    }
    if (auto r = os::file_rename(tmp, file); !r) return r;
    // The parent directory's sync is attempted and its result ignored; the write has already
    // succeeded.
    if (auto parent = os::path_parent(file)) (void)sys::sync_path(*parent);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Feed

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 4 keeps the NUL in the set; a plain literal would stop at it. '/', '\\'
    // and ':' rule out paths and drive prefixes.
    return name.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos;
}

namespace {

// Both the exact length and every character are checked, so a 63-digit or 65-digit string fails
// for SHA-256.
bool is_hex(std::string_view s, std::size_t len) {
    return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Only 'A' to 'F' are lowered, which is all that hex digits need.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// A text member that may also be null (release notes are often left out that way).
json::JsonResult<void> read_text_or_null(json::Reader& r, std::string& out) {
    // A null leaves out untouched, so the field stays empty.
    if (r.peek_token() == json::Token::null) return r.skip_value();
    return r.read_string(out);
}

SelfUpdateError feed_error(std::string text) {
    return SelfUpdateError{SelfUpdateErrorKind::feed, "release feed is invalid: " + std::move(text)};
}

}  // namespace

// Only the top-level Assets member is read; each asset needs the six listed fields, a plain file
// name and a 64-digit SHA256.
SuResult<ReleaseFeed> parse_release_feed(std::string_view body) {
    ReleaseFeed feed;
    bool has_assets = false;
    json::Reader r(body);
    // Holds a broken asset rule so the final message is that text alone rather than the reader
    // error's to_string().
    std::optional<std::string> rule_error;
    auto res = read_flat_object(r, "a release feed", [&](json::Reader& rd, const std::string& k) -> json::JsonResult<void> {
        if (k != "Assets") return rd.skip_value();
        // A second Assets member fails even when both are null.
        if (has_assets) return fail(json::Reader::custom("duplicate field `Assets`"));
        has_assets = true;
        // A null Assets gives a feed with no assets.
        if (rd.peek_token() == json::Token::null) return rd.skip_value();
        return json::read_seq(rd, "a list of assets", [&](json::Reader& er) -> json::JsonResult<void> {
            ReleaseAsset a;
            // Bits 1 to 32 mark the six required fields in the order of names below; seen == 31
            // means only Size is missing, so the loop reports "asset without Size".
            unsigned seen = 0;
            auto obj = read_flat_object(er, "an asset", [&](json::Reader& fr, const std::string& f) -> json::JsonResult<void> {
                if (f == "PackageId") return seen |= 1, fr.read_string(a.package_id);
                if (f == "Version") return seen |= 2, fr.read_string(a.version);
                if (f == "Type") return seen |= 4, fr.read_string(a.type);
                if (f == "FileName") return seen |= 8, fr.read_string(a.file_name);
                if (f == "SHA256") return seen |= 16, fr.read_string(a.sha256);
                if (f == "Size") {
                    seen |= 32;
                    auto v = fr.read_u64();
                    if (!v) return fail(std::move(v).error());
                    a.size = *v;
                    return {};
                }
                if (f == "SHA1") return read_text_or_null(fr, a.sha1);
                if (f == "NotesMarkdown") return read_text_or_null(fr, a.notes_markdown);
                if (f == "NotesHtml") return read_text_or_null(fr, a.notes_html);
                return fr.skip_value();
            });
            if (!obj) return obj;
            static constexpr std::string_view names[] = {"PackageId", "Version", "Type", "FileName", "SHA256", "Size"};
            // Only the first missing field, in names order, is reported.
            for (unsigned i = 0; i < 6; ++i) {
                if (!(seen & (1u << i))) {
                    rule_error = "asset without " + std::string(names[i]);
                    return fail(json::Reader::custom(*rule_error));
                }
            }
            if (!is_plain_file_name(a.file_name)) {
                rule_error = "FileName " + json::debug_str(a.file_name) + " is not a plain file name";
                return fail(json::Reader::custom(*rule_error));
            }
            if (!is_hex(a.sha256, 64)) {
                rule_error = "SHA256 of " + a.file_name + " is not a SHA-256 digest";
                return fail(json::Reader::custom(*rule_error));
            }
            // Hashes are stored lower-case so later comparisons need not care about case; an
            // absent SHA1 stays empty.
            a.sha256 = lower(std::move(a.sha256));
            a.sha1 = lower(std::move(a.sha1));
            feed.assets.push_back(std::move(a));
            return {};
        });
    });
    if (res) res = r.finish();
    // Every failure, whether a rule or a JSON error, gets the "release feed is invalid" prefix and
    // the feed kind.
    if (!res) return fail(feed_error(rule_error ? *rule_error : res.error().to_string()));
    return feed;
}

namespace {

// Keeps the unreserved characters letters, digits, '-', '.', '_' and '~'; each other byte becomes
// '%' and two upper-case hex digits, so a space gives "%20" and a two-byte UTF-8 character six
// characters.
std::string url_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::string release_feed_url(std::string_view feed_url, std::string_view channel, std::string_view local_version,
                             std::string_view id, std::string_view staging_id) {
    std::string url(feed_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Example: channel "beta" adds "/releases.beta.json", then the three encoded query values in
    // fixed order.
    url += "/releases." + url_encode(channel) + ".json";
    url += "?localVersion=" + url_encode(local_version);
    url += "&id=" + url_encode(id);
    url += "&stagingId=" + url_encode(staging_id);
    return url;
}

// Picks the highest Full release of id newer than installed and not refused, then adds the Full
// asset at the installed version as base and the Delta assets above installed up to the chosen
// version.
SelfUpdateCheck pick_update(const ReleaseFeed& feed, std::string_view id, std::string_view installed,
                            const std::function<bool(const ReleaseAsset&)>& refused) {
    SelfUpdateCheck out;
    const auto installed_v = parse_semver(installed);
    const ReleaseAsset* best = nullptr;
    std::optional<SemVer> best_v;
    bool any = false;
    for (const auto& a : feed.assets) {
        if (a.package_id != id) continue;
        any = true;
        if (a.type != "Full") continue;
        auto v = parse_semver(a.version);
        if (!v) continue;
        // An unparseable installed version skips this test, so every Full release counts as newer.
        if (installed_v && compare_semver(*v, *installed_v) <= 0) continue;
        if (refused && refused(a)) continue;
        // Only a strictly higher version replaces best, so among equal versions the first in the
        // feed wins.
        if (!best || compare_semver(*v, *best_v) > 0) {
            best = &a;
            best_v = v;
        }
    }
    // No asset for id at all leaves out as default-constructed, which differs from none_newer.
    if (!any) return out;
    if (!best) {
        out.kind = SelfUpdateCheck::Kind::none_newer;
        return out;
    }
    AvailableLauncherUpdate up;
    up.release = *best;
    for (const auto& a : feed.assets) {
        if (a.package_id != id) continue;
        auto v = parse_semver(a.version);
        if (!v) continue;
        // Several Full assets at the installed version leave the last one as base_release.
        if (a.type == "Full" && installed_v && compare_semver(*v, *installed_v) == 0) up.base_release = a;
        // Example: installed 1.0.0 and best 1.2.0 keep deltas 1.1.0 and 1.2.0 but not 1.0.0 or
        // 1.3.0, in feed order; an unparseable installed version keeps none.
        if (a.type == "Delta" && installed_v && compare_semver(*v, *installed_v) > 0 && compare_semver(*v, *best_v) <= 0) {
            up.deltas.push_back(a);
        }
    }
    out.kind = SelfUpdateCheck::Kind::update_available;
    out.update = std::move(up);
    return out;
}

}  // namespace dovra::platform::selfupdate
