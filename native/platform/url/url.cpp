/*
 * Parses absolute URL text into a ParsedUrl and writes it back as text. url_parse trims the input,
 * reads the scheme, and splits off the fragment and then the query. It then decides whether an
 * authority follows, and hands the authority to parse_authority and the rest to parse_path.
 * parse_authority uses parse_host, which handles bracketed IPv6 text, percent-decoded domains and
 * numeric IPv4 forms. Each escaping step uses a constexpr EncodeSet chained from smaller sets.
 * PathSegmentsMut writes straight into the url's path_, and url_to_string joins the stored parts
 * without re-encoding them.
 */
#include "url/url.hpp"

#include <array>
#include <utility>
#include <vector>

namespace dovra::platform::url {
namespace {

// Bytes written as %XX. Every set holds the C0 controls, 0x7F and all non-ASCII bytes.
class EncodeSet {
public:
    // bits_ starts all false, then 0x00–0x1F and 0x7F–0xFF are marked; every set built below keeps
    // these bytes.
    constexpr EncodeSet() {
        for (std::size_t b = 0; b < 0x20; ++b) bits_[b] = true;
        for (std::size_t b = 0x7F; b < 0x100; ++b) bits_[b] = true;
    }
    // Works on a copy, so each set stays unchanged and the constants chain: kUserinfo holds
    // everything in kPath, kQuery and kControls plus its own bytes.
    constexpr EncodeSet with(std::string_view chars) const {
        EncodeSet s = *this;
        for (char c : chars) s.bits_[static_cast<unsigned char>(c)] = true;
        return s;
    }
    // The unsigned char index keeps every lookup inside the 256 entries.
    constexpr bool contains(unsigned char b) const { return bits_[b]; }

private:
    std::array<bool, 0x100> bits_{};
};

constexpr EncodeSet kControls{};
constexpr EncodeSet kFragment = kControls.with(" \"<>`");
constexpr EncodeSet kQuery = kControls.with(" \"#<>");
// Special schemes also escape the apostrophe in a query.
constexpr EncodeSet kSpecialQuery = kQuery.with("'");
constexpr EncodeSet kPath = kQuery.with("?`{}");
constexpr EncodeSet kUserinfo = kPath.with("/:;=@[\\]^|");
// A pushed segment must stay one segment whatever the scheme, so '/', '\' and '%' are escaped too.
constexpr EncodeSet kSegment = kPath.with("/%\\");

// Appends to out rather than replacing it, with uppercase hex: a space under kQuery becomes "%20"
// and byte 0xE9 becomes "%E9". '%' is copied as is unless the set holds it, so existing escapes
// pass through.
void percent_encode(std::string& out, std::string_view in, const EncodeSet& set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : in) {
        const auto b = static_cast<unsigned char>(c);
        if (set.contains(b)) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
}

std::string encoded(std::string_view in, const EncodeSet& set) {
    std::string out;
    // The input size is only a lower bound, since each escaped byte grows to three.
    out.reserve(in.size());
    percent_encode(out, in, set);
    return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for a non-hex byte; callers test for a negative value or compare the result against a
// radix.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only ASCII letters change; every other byte, including bytes of 0x80 and above, is kept.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Unknown schemes and file have no default, so an explicit port for them never matches one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Leading and trailing controls and spaces go; tabs and line breaks go everywhere.
std::string preprocess(std::string_view in) {
    while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
    while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        if (!is_tab_or_newline(c)) out += c;
    }
    return out;
}

// A '%' is decoded only when two hex digits follow it; "%4" or "%zz" stay as they are. The result
// may hold any byte, including NUL.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Always returns at least one part: "" gives one empty part, and "a..b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // "0x" alone leaves an empty part after the prefix, so the loop never runs and it reads as 0;
    // "08" fails because 8 is not an octal digit.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The clamp keeps long digit runs from wrapping a uint64, and stays above every limit
        // ipv4_parse allows (at most 2^32), so such parts still fail.
        if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // far out of range; stop growing
    }
    return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
    auto parts = split(host, '.');
    // Only one trailing dot is dropped: "1.2.3.4." gives four parts, while "1.2.3.4.." keeps an
    // empty last part.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

bool ends_in_a_number(std::string_view host) {
    // parts is never empty, so back() is always valid.
    const auto parts = ipv4_parts(host);
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
    // Besides plain decimal digits, a 0x label with valid hex counts too: for "foo.0x1f" this
    // returns true, and ipv4_parse then rejects "foo".
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_parse(std::string_view host) {
    const auto parts = ipv4_parts(host);
    // Five or more parts are never an address.
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last number fills the bytes the others left: with four numbers it must be below 256, and
    // with one number below 2^32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) out += '.';
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

std::optional<std::array<std::uint16_t, 8>> ipv6_parse(std::string_view in) {
    // piece is the next slot to fill; compress is the slot where the "::" gap starts.
    std::array<unsigned, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = in.size();
    // A leading ':' is only allowed as the start of "::".
    if (p < n && in[p] == ':') {
        if (p + 1 >= n || in[p + 1] != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < n) {
        if (piece == 8) return std::nullopt;
        if (in[p] == ':') {
            // A second "::" fails.
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // A piece reads at most four hex digits; a fifth leaves p on a digit, which then fails as
        // neither '.' nor ':'.
        while (length < 4 && p < n && hex_value(in[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (p < n && in[p] == '.') {
            // An IPv4 address in the last 32 bits.
            if (length == 0 || piece > 6) return std::nullopt;
            // Rewinds so the digits already read as hex are read again as decimal.
            p -= length;
            int seen = 0;
            while (p < n) {
                if (seen > 0) {
                    if (in[p] != '.' || seen >= 4) return std::nullopt;
                    ++p;
                }
                if (p >= n || !is_digit(in[p])) return std::nullopt;
                std::optional<unsigned> v4;
                while (p < n && is_digit(in[p])) {
                    const auto d = static_cast<unsigned>(in[p] - '0');
                    if (!v4) {
                        v4 = d;
                    } else if (*v4 == 0) {
                        return std::nullopt;
                    } else {
                        *v4 = *v4 * 10 + d;
                    }
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = address[piece] * 0x100 + *v4;
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (p < n && in[p] == ':') {
            ++p;
            // A single trailing ':' after a piece fails.
            if (p >= n) return std::nullopt;
        } else if (p < n) {
            return std::nullopt;
        }
        address[piece++] = value;
    }
    // Moves the pieces written after "::" to the end, leaving zeros in the gap. For "1::2", slot 0
    // holds 1, compress is 2, and 2 lands in slot 2; one swap moves it to slot 7, giving
    // 1:0:0:0:0:0:0:2.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::", exactly eight pieces are required.
        return std::nullopt;
    }
    std::array<std::uint16_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint16_t>(address[i]);
    return out;
}

std::string ipv6_serialize(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces becomes "::".
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        // Strictly longer wins, so the first run wins a tie. 1:0:0:2:0:0:0:3 compresses the later
        // run to "[1:0:0:2::3]", and all zeros become "[::]".
        if (j - i > best_len && j - i > 1) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // Inside the address, the previous piece has already written its ':'.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (a[i] >> shift) & 0xF;
            // Leading zeros of a piece are dropped, but a zero piece still writes "0".
            if (d != 0 || started || shift == 0) {
                out += kHex[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

bool is_forbidden_host_byte(unsigned char b) {
    switch (b) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_byte(unsigned char b) {
    // Domains also refuse every control byte, '%' and 0x7F, which non-special hosts leave to
    // kControls escaping.
    return is_forbidden_host_byte(b) || b < 0x20 || b == '%' || b == 0x7F;
}

Result<std::string, std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // The length check keeps a lone "[" from passing as "[]".
        if (input.size() < 2 || input.back() != ']') return fail(std::string("invalid IPv6 address"));
        auto v6 = ipv6_parse(input.substr(1, input.size() - 2));
        if (!v6) return fail(std::string("invalid IPv6 address"));
        return ipv6_serialize(*v6);
    }
    if (!special) {
        for (char c : input) {
            if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
                return fail(std::string("invalid domain character"));
            }
        }
        return encoded(input, kControls);
    }
    // Decoding runs before the byte checks, so "%2F" becomes '/' and is refused. A decoded byte of
    // 0x80 or above fails rather than being converted.
    std::string domain = percent_decode(input);
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return fail(std::string("invalid international domain name"));
    }
    domain = ascii_lower(domain);
    // Only now can the host be empty, for example after decoding, since the caller passes only
    // non-empty text.
    if (domain.empty()) return fail(std::string("empty host"));
    for (char c : domain) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return fail(std::string("invalid domain character"));
        }
    }
    // If the last label looks numeric, the whole host must be a valid IPv4 address.
    if (ends_in_a_number(domain)) {
        auto v4 = ipv4_parse(domain);
        if (!v4) return fail(std::string("invalid IPv4 address"));
        return std::move(*v4);
    }
    return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
    if (s.size() < 2) return false;
    // Lowercasing lets "%2E" match the same way as "%2e".
    std::string lower = ascii_lower(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path after the authority: segments split at '/' (and '\' for special schemes), "." and ".."
// resolved, each segment percent-encoded.
std::string parse_path(std::string_view p, bool special) {
    // Special schemes split segments at '\' as well as '/'.
    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    if (p.empty() && !special) return {};
    // Only one leading slash is dropped, because each kept segment gets its own '/' on output. An
    // empty special path still yields one empty segment, giving "/".
    if (!p.empty() && is_slash(p.front())) p.remove_prefix(1);
    std::vector<std::string> segments;
    std::string buffer;
    for (std::size_t i = 0; i <= p.size(); ++i) {
        const bool at_end = i == p.size();
        if (at_end || is_slash(p[i])) {
            if (is_double_dot(buffer)) {
                // ".." removes the segment before it. At the end it leaves an empty segment so a
                // trailing slash remains: "a/b/.." gives "/a/".
                if (!segments.empty()) segments.pop_back();
                if (at_end) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (at_end) segments.emplace_back();
            } else {
                segments.push_back(std::move(buffer));
            }
            buffer.clear();
        } else {
            // Bytes are escaped as they arrive. kPath does not hold '%', so the dot checks still
            // see "%2e" forms.
            percent_encode(buffer, p.substr(i, 1), kPath);
        }
    }
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

struct Authority {
    std::string username;
    std::string password;
    std::string host;
    // Set only when the port differs from the scheme's default.
    std::optional<std::uint16_t> port;
};

Result<Authority, std::string> parse_authority(std::string_view auth, std::string_view scheme, bool special) {
    Authority a;
    std::string_view hostport = auth;
    // The last '@' ends the userinfo; earlier ones are escaped by kUserinfo.
    if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = auth.substr(0, at);
        hostport = auth.substr(at + 1);
        // The first ':' splits user from password: "a:b:c@h" gives user "a" and password "b%3Ac".
        const auto colon = userinfo.find(':');
        a.username = encoded(userinfo.substr(0, colon), kUserinfo);
        if (colon != std::string_view::npos) a.password = encoded(userinfo.substr(colon + 1), kUserinfo);
        // "user@" with nothing after it fails.
        if (hostport.empty()) return fail(std::string("empty host"));
    }
    std::string_view host_text = hostport;
    std::optional<std::string_view> port_text;
    // In a bracketed host, a port can only follow the ']'; colons inside the brackets belong to
    // the address.
    if (!hostport.empty() && hostport.front() == '[') {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) return fail(std::string("invalid IPv6 address"));
        host_text = hostport.substr(0, close + 1);
        const std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(std::string("invalid IPv6 address"));
            port_text = after.substr(1);
        }
    } else if (const auto colon = hostport.find(':'); colon != std::string_view::npos) {
        host_text = hostport.substr(0, colon);
        port_text = hostport.substr(colon + 1);
    }
    if (special && scheme != "file" && host_text.empty()) return fail(std::string("empty host"));
    // Without a host, a port or any userinfo fails.
    if (host_text.empty() && (port_text || !a.username.empty() || !a.password.empty())) {
        return fail(std::string("empty host"));
    }
    if (!host_text.empty()) {
        auto host = parse_host(host_text, special);
        if (!host) return fail(std::move(host).error());
        a.host = std::move(host).value();
        // For file, "localhost" is stored as an empty host.
        if (scheme == "file" && a.host == "localhost") a.host.clear();
    }
    // An empty port ("h:") means no port.
    if (port_text && !port_text->empty()) {
        std::uint32_t value = 0;
        for (char c : *port_text) {
            if (!is_digit(c)) return fail(std::string("invalid port number"));
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so value stays within uint32 range.
            if (value > 65535) return fail(std::string("invalid port number"));
        }
        if (scheme == "file") return fail(std::string("invalid port number"));
        const auto port = static_cast<std::uint16_t>(value);
        if (default_port(scheme) != port) a.port = port;
    }
    return a;
}

}  // namespace

std::optional<std::string_view> ParsedUrl::host() const {
    if (!host_) return std::nullopt;
    // The view points into host_ and stays valid only while host_ is unchanged.
    return std::string_view(*host_);
}

std::optional<std::uint16_t> ParsedUrl::port_or_known_default() const {
    // An https URL with no stored port gives 443.
    if (port_) return port_;
    return default_port(scheme_);
}

std::optional<std::string_view> ParsedUrl::query() const {
    if (!query_) return std::nullopt;
    return std::string_view(*query_);
}

std::optional<std::string_view> ParsedUrl::fragment() const {
    if (!fragment_) return std::nullopt;
    return std::string_view(*fragment_);
}

bool ParsedUrl::is_special() const { return is_special_scheme(scheme_); }

Result<ParsedUrl, std::string> url_parse(std::string_view input) {
    const std::string text = preprocess(input);
    std::string_view in = text;
    // Without a base, input must start with a scheme: "1http:" and "//h" both fail.
    if (in.empty() || !is_alpha(in.front())) return fail(std::string("relative URL without a base"));
    std::size_t i = 1;
    while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
    if (i >= in.size() || in[i] != ':') return fail(std::string("relative URL without a base"));

    ParsedUrl url;
    url.scheme_ = ascii_lower(in.substr(0, i));
    const bool special = is_special_scheme(url.scheme_);
    std::string_view rest = in.substr(i + 1);

    // '#' ends everything before it and '?' ends the authority and the path.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment is split off first, so a '?' after '#' stays in the fragment.
        url.fragment_ = encoded(rest.substr(hash + 1), kFragment);
        rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        url.query_ = encoded(rest.substr(q + 1), special ? kSpecialQuery : kQuery);
        rest = rest.substr(0, q);
    }

    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    // Special schemes other than file always have an authority; file needs two slashes of either
    // kind, and other schemes need a literal "//".
    const bool has_authority = special ? (url.scheme_ != "file" || (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])))
                                       : rest.substr(0, 2) == "//";
    if (has_authority) {
        if (special && url.scheme_ != "file") {
            // http:/x, http:\\x and http:///x all name the host x.
            while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        } else {
            rest.remove_prefix(2);
        }
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        auto authority = parse_authority(rest.substr(0, end), url.scheme_, special);
        if (!authority) return fail(std::move(authority).error());
        url.username_ = std::move(authority->username);
        url.password_ = std::move(authority->password);
        // host_ is set even when empty on this branch, so url_to_string writes "//" again.
        url.host_ = std::move(authority->host);
        url.port_ = authority->port;
        url.path_ = parse_path(rest.substr(end), special);
    } else if (special) {
        url.host_ = std::string();  // file:/x has an empty host
        url.path_ = parse_path(rest, special);
    } else if (!rest.empty() && rest.front() == '/') {
        url.path_ = parse_path(rest, special);
    } else {
        // The opaque path is not split or dot-resolved; only controls and non-ASCII bytes are
        // escaped.
        url.path_ = encoded(rest, kControls);
        url.opaque_path_ = true;
    }
    return url;
}

PathSegmentsMut& PathSegmentsMut::push(std::string_view segment) {
    std::string cleaned;
    cleaned.reserve(segment.size());
    // Tabs and line breaks are removed from the segment, as preprocess does for whole input.
    for (char c : segment) {
        if (!is_tab_or_newline(c)) cleaned += c;
    }
    // Only the literal "." and ".." are skipped; "%2e" is escaped to "%252e" and kept as a normal
    // segment.
    if (cleaned == "." || cleaned == "..") return *this;
    std::string& path = url_->path_;
    // The first segment goes straight after the root '/'.
    if (path.size() > 1 || path.empty()) path += '/';
    percent_encode(path, cleaned, kSegment);
    return *this;
}

Result<PathSegmentsMut, Unit> url_path_segments_mut(ParsedUrl& url) {
    // Fails with Unit when cannot_be_a_base() is true. The PathSegmentsMut returned holds a
    // pointer to url, which must outlive it.
    if (url.cannot_be_a_base()) return fail(Unit{});
    return PathSegmentsMut(url);
}

void url_push_segments(PathSegmentsMut& segments, std::initializer_list<std::string_view> pieces) {
    // Pushes in order; each piece gets its own skip check and escaping.
    for (auto piece : pieces) segments.push(piece);
}

void url_push_segments(PathSegmentsMut& segments, std::span<const std::string_view> pieces) {
    for (auto piece : pieces) segments.push(piece);
}

// Joins the stored parts without escaping them again, since parsing already escaped them.
std::string url_to_string(const ParsedUrl& url) {
    std::string out = std::string(url.scheme());
    out += ':';
    if (auto host = url.host()) {
        out += "//";
        if (!url.username().empty() || !url.password().empty()) {
            out += url.username();
            if (!url.password().empty()) {
                out += ':';
                out += url.password();
            }
            out += '@';
        }
        out += *host;
        // Only a non-default port was stored, so default ports never appear.
        if (auto port = url.port()) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!url.cannot_be_a_base() && url.path().substr(0, 2) == "//") {
        // Keeps a path that starts with an empty segment from reading as an authority.
        out += "/.";
    }
    out += url.path();
    if (auto q = url.query()) {
        out += '?';
        out += *q;
    }
    if (auto f = url.fragment()) {
        out += '#';
        out += *f;
    }
    return out;
}

}  // namespace dovra::platform::url
