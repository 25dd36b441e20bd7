/*
 * Pulls JSON values one at a time from a byte range without building a tree. A caller looks at the
 * next value with peek_token, reads scalars with the read_* methods, steps into containers with
 * enter, walks them with ObjectAccess::next_key and colon or ArrayAccess::next, and closes them
 * with end_object or end_array; skip_value drops a whole value and finish checks that nothing
 * follows. A string without escapes comes back as a view into the input, while one with escapes is
 * decoded into the shared scratch_ buffer, so such a view lasts only until the next escaped string
 * is parsed. Line and column are worked out by at only when an error is made.
 */
#include "json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <system_error>

namespace dovra::platform::json {

namespace {

// Fixed message texts; each goes through error or peek_error, which add the line and column.
constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* INVALID_CODE_POINT = "invalid unicode code point";
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_STRING = "key must be a string";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr const char* RECURSION_LIMIT_EXCEEDED = "recursion limit exceeded";

// Bytes that end the plain run of a string: the quote, the backslash and control characters.
constexpr std::array<bool, 256> make_string_stops() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}
// One table test per byte lets parse_str and ignore_str run over plain bytes; bytes 0x80 and above
// are not stops, so UTF-8 stays in the fast loop and is checked afterwards.
constexpr std::array<bool, 256> STRING_STOP = make_string_stops();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, which decode_hex_escape turns into
// INVALID_ESCAPE.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point in one to four bytes; parse_unicode_escape passes only non-surrogate values
// up to 0x10FFFF. E.g. U+00E9 is below 0x800: 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string_view view(const unsigned char* from, const unsigned char* to) {
    return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)};
}

JsonError at(const unsigned char* begin, const unsigned char* p, std::string message) {
    std::size_t line = 1;
    const unsigned char* line_start = begin;
    for (const unsigned char* q = begin; q < p;) {
        const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(p - q));
        if (!nl) break;
        q = static_cast<const unsigned char*>(nl) + 1;
        line_start = q;
        ++line;
    }
    return JsonError{std::move(message), line, static_cast<std::size_t>(p - line_start)};
}

// display_f64 writes 3.0 as "3", so ".0" is added to give "3.0"; NaN and the infinities are left
// as display_f64 wrote them.
std::string with_decimal_point(double v) {
    std::string s = display_f64(v);
    if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Classifies by the first byte alone: a 't' counts as boolean even if "rue" does not follow; such
// faults surface only when the value is read.
Token Reader::peek_token() {
    switch (peek()) {
        case END: return Token::end;
        case 'n': return Token::null;
        case 't':
        case 'f': return Token::boolean;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return Token::number;
        case '"': return Token::string;
        case '[': return Token::array;
        case '{': return Token::object;
        default: return Token::invalid;
    }
}

// The position is pos_ itself; peek_error places it one byte further unless the reader is at the
// end.
JsonError Reader::error(std::string message) const { return at(begin_, pos_, std::move(message)); }

JsonError Reader::peek_error(std::string message) const {
    return at(begin_, pos_ == end_ ? pos_ : pos_ + 1, std::move(message));
}

JsonError Reader::fix_position(JsonError e) const {
    if (e.line != 0) return e;
    return error(std::move(e.message));
}

// Reads the offending value fully so the message can name it, e.g. "invalid type: integer `5`,
// expected a string"; if that value is malformed, its own parse error is returned instead.
// Brackets are not consumed, only named "sequence" or "map". The final error is placed after
// whatever was consumed.
JsonError Reader::invalid_type(std::string_view expected) {
    std::string found;
    const int c = pos_ == end_ ? 0 : *pos_;
    switch (c) {
        case 'n':
        case 't':
        case 'f': {
            eat();
            const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
            if (auto r = parse_ident(rest); !r) return std::move(r).error();
            found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        }
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            const bool positive = c != '-';
            if (!positive) eat();
            auto n = parse_number(positive);
            if (!n) return std::move(n).error();
            found = describe(*n);
            break;
        }
        case '"': {
            eat();
            auto s = parse_str();
            if (!s) return std::move(s).error();
            found = "string " + debug_str(*s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: return peek_error(EXPECTED_VALUE);
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    return error(std::move(message));
}

// The view may point into the input or into scratch_ (see parse_str).
JsonResult<std::string_view> Reader::read_str() {
    const int c = peek();
    if (c == END) return fail(peek_error(EOF_VALUE));
    if (c != '"') return fail(invalid_type("a string"));
    eat();
    return parse_str();
}

// Copies the text out, so the result outlives the next string parse.
JsonResult<void> Reader::read_string(std::string& out) {
    auto s = read_str();
    if (!s) return fail(std::move(s).error());
    out.assign(*s);
    return {};
}

// The fast path stops after 19 digits, so v stays below 10^19 and cannot overflow. If a digit,
// '.', 'e' or 'E' follows the run, pos_ was not moved and the general path below parses again from
// the first byte. E.g. "123," gives 123 with pos_ at ','; a twentieth digit sends the number to
// parse_number. A leading '0' always takes the general path, which rejects "01".
JsonResult<std::uint64_t> Reader::read_u64() {
    const int c = peek();
    if (c == END) return fail(peek_error(EOF_VALUE));
    // The common case, a short plain integer, without the general number path.
    if (c >= '1' && c <= '9') {
        const unsigned char* p = pos_;
        std::uint64_t v = 0;
        int digits = 0;
        while (p != end_ && is_digit(*p) && digits < 19) {
            v = v * 10 + static_cast<std::uint64_t>(*p - '0');
            ++p;
            ++digits;
        }
        if (p == end_ || (!is_digit(*p) && *p != '.' && *p != 'e' && *p != 'E')) {
            pos_ = p;
            return v;
        }
    }
    // pos_ is still on the first byte here, whether or not the fast path ran.
    if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail(invalid_type("u64"));
    if (c == '-') eat();
    auto n = parse_number(c != '-');
    if (!n) return fail(std::move(n).error());
    switch (n->kind) {
        case Number::u64: return n->u;
        // A negative integer is a wrong value ("invalid value"), a floating point number a wrong
        // type ("invalid type" below).
        case Number::i64: return fail(error("invalid value: " + describe(*n) + ", expected u64"));
        case Number::f64: break;
    }
    return fail(error("invalid type: " + describe(*n) + ", expected u64"));
}

JsonResult<std::int64_t> Reader::read_i64() {
    const int c = peek();
    if (c == END) return fail(peek_error(EOF_VALUE));
    if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail(invalid_type("i64"));
    if (c == '-') eat();
    auto n = parse_number(c != '-');
    if (!n) return fail(std::move(n).error());
    switch (n->kind) {
        case Number::u64:
            // A u64 above the i64 maximum is reported as an invalid value, not narrowed.
            if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail(error("invalid value: " + describe(*n) + ", expected i64"));
            }
            return static_cast<std::int64_t>(n->u);
        case Number::i64: return n->i;
        case Number::f64: break;
    }
    return fail(error("invalid type: " + describe(*n) + ", expected i64"));
}

JsonResult<double> Reader::read_f64() {
    const int c = peek();
    if (c == END) return fail(peek_error(EOF_VALUE));
    if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail(invalid_type("f64"));
    if (c == '-') eat();
    auto n = parse_number(c != '-');
    if (!n) return fail(std::move(n).error());
    switch (n->kind) {
        // Integers are widened; magnitudes above 2^53 may round.
        case Number::u64: return static_cast<double>(n->u);
        case Number::i64: return static_cast<double>(n->i);
        case Number::f64: break;
    }
    return n->f;
}

JsonResult<bool> Reader::read_bool() {
    const int c = peek();
    if (c == END) return fail(peek_error(EOF_VALUE));
    if (c != 't' && c != 'f') return fail(invalid_type("a boolean"));
    eat();
    if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) return fail(std::move(r).error());
    return c == 't';
}

// Checks the letters after the one the caller ate; a wrong byte is consumed before the error, so
// the error lies after it, and running out gives EOF_VALUE.
JsonResult<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ == end_) return fail(error(EOF_VALUE));
        if (*pos_++ != static_cast<unsigned char>(expected)) return fail(error(EXPECTED_IDENT));
    }
    return {};
}

// Called just after the opening quote. While no backslash has been met the result is a view into
// the input; the first backslash clears scratch_, and from then on each plain run and each decoded
// escape is appended there, so the result views scratch_ and is overwritten by the next escaped
// string. seen covers plain bytes only; bytes from escapes are valid UTF-8 by construction.
JsonResult<std::string_view> Reader::parse_str() {
    const unsigned char* start = pos_;
    bool escaped = false;
    unsigned char seen = 0;  // OR of the plain bytes: bit 7 tells whether UTF-8 needs checking
    for (;;) {
        const unsigned char* p = pos_;
        while (p != end_ && !STRING_STOP[*p]) seen |= *p++;
        pos_ = p;
        if (pos_ == end_) return fail(error(EOF_STRING));
        const unsigned char c = *pos_;
        if (c == '"') {
            std::string_view s;
            if (escaped) {
                // The plain run since the last escape is appended before the closing quote is
                // stepped over.
                scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(pos_ - start));
                s = scratch_;
            } else {
                s = view(start, pos_);
            }
            ++pos_;
            // Pure ASCII skips the UTF-8 check; otherwise the whole result is checked, decoded
            // escapes included.
            if ((seen & 0x80) != 0 && !is_utf8(s)) return fail(error(INVALID_CODE_POINT));
            return s;
        }
        if (c == '\\') {
            if (!escaped) {
                scratch_.clear();
                escaped = true;
            }
            // The plain run before the backslash goes in first, so the escape's output lands after
            // it.
            scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(pos_ - start));
            ++pos_;
            if (auto r = parse_escape(); !r) return fail(std::move(r).error());
            start = pos_;
            continue;
        }
        // Any other stop byte is a control character 0x00 to 0x1F; pos_ moves past it before the
        // error is made.
        ++pos_;
        return fail(error(CONTROL_CHARACTER));
    }
}

// Called with pos_ just after the backslash; each simple escape appends one byte to scratch_.
JsonResult<void> Reader::parse_escape() {
    if (pos_ == end_) return fail(error(EOF_STRING));
    const unsigned char c = *pos_++;
    switch (c) {
        case '"': scratch_.push_back('"'); return {};
        case '\\': scratch_.push_back('\\'); return {};
        case '/': scratch_.push_back('/'); return {};
        case 'b': scratch_.push_back('\b'); return {};
        case 'f': scratch_.push_back('\f'); return {};
        case 'n': scratch_.push_back('\n'); return {};
        case 'r': scratch_.push_back('\r'); return {};
        case 't': scratch_.push_back('\t'); return {};
        case 'u': return parse_unicode_escape();
        default: return fail(error(INVALID_ESCAPE));
    }
}

JsonResult<void> Reader::parse_unicode_escape() {
    auto first = decode_hex_escape();
    if (!first) return fail(std::move(first).error());
    const std::uint32_t n = *first;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(error(LONE_SURROGATE));
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(scratch_, n);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (unsigned char expected : {static_cast<unsigned char>('\\'), static_cast<unsigned char>('u')}) {
        if (pos_ == end_) return fail(error(EOF_STRING));
        if (*pos_++ != expected) return fail(error(END_OF_HEX_ESCAPE));
    }
    auto second = decode_hex_escape();
    if (!second) return fail(std::move(second).error());
    const std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error(LONE_SURROGATE));
    push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
}

// With fewer than four bytes left, pos_ jumps to the end and the error is EOF_STRING, even if one
// of those bytes is not hex; otherwise a non-hex byte fails just after itself.
JsonResult<std::uint16_t> Reader::decode_hex_escape() {
    if (end_ - pos_ < 4) {
        pos_ = end_;
        return fail(error(EOF_STRING));
    }
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = hex_value(*pos_++);
        if (v < 0) return fail(error(INVALID_ESCAPE));
        n = static_cast<std::uint16_t>((n << 4) | v);
    }
    return n;
}

// Follows parse_str's grammar and its errors for quotes, escapes and control bytes, but builds
// nothing, does not check UTF-8 and does not pair surrogates.
JsonResult<void> Reader::ignore_str() {
    for (;;) {
        while (pos_ != end_ && !STRING_STOP[*pos_]) ++pos_;
        if (pos_ == end_) return fail(error(EOF_STRING));
        const unsigned char c = *pos_++;
        if (c == '"') return {};
        if (c != '\\') return fail(error(CONTROL_CHARACTER));
        if (pos_ == end_) return fail(error(EOF_STRING));
        switch (*pos_++) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': {
                // Whether the code point is valid does not matter for a value that is dropped.
                if (auto r = decode_hex_escape(); !r) return fail(std::move(r).error());
                break;
            }
            default: return fail(error(INVALID_ESCAPE));
        }
    }
}

// A lone '0' is accepted, but a digit after it fails (e.g. "01"); any other byte that is not a
// digit, such as the 'x' of "-x", fails with the error placed after it.
JsonResult<void> Reader::skip_integer_digits() {
    if (pos_ == end_) return fail(error(EOF_VALUE));
    const unsigned char c = *pos_++;
    if (c == '0') {
        if (pos_ != end_ && is_digit(*pos_)) return fail(peek_error(INVALID_NUMBER));
    } else if (c >= '1' && c <= '9') {
        while (pos_ != end_ && is_digit(*pos_)) ++pos_;
    } else {
        return fail(error(INVALID_NUMBER));
    }
    return {};
}

// A '.' needs at least one digit after it, so "1." and "1.e5" fail; an 'e' takes an optional sign
// and then needs a digit, so "1e+" at the end gives EOF_VALUE.
JsonResult<void> Reader::skip_fraction_and_exponent() {
    if (pos_ != end_ && *pos_ == '.') {
        ++pos_;
        if (pos_ == end_) return fail(peek_error(EOF_VALUE));
        if (!is_digit(*pos_)) return fail(peek_error(INVALID_NUMBER));
        while (pos_ != end_ && is_digit(*pos_)) ++pos_;
    }
    if (pos_ != end_ && (*pos_ == 'e' || *pos_ == 'E')) {
        ++pos_;
        if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
        if (pos_ == end_) return fail(error(EOF_VALUE));
        if (!is_digit(*pos_++)) return fail(error(INVALID_NUMBER));
        while (pos_ != end_ && is_digit(*pos_)) ++pos_;
    }
    return {};
}

JsonResult<void> Reader::ignore_number() {
    if (auto r = skip_integer_digits(); !r) return r;
    return skip_fraction_and_exponent();
}

// For a negative number the caller has already eaten '-', so start steps back one byte to give
// from_chars the sign. Whole integers with no fraction or exponent and at most 20 digits are added
// up exactly with an overflow test; e.g. 18446744073709551615 fits u64, while 18446744073709551616
// overflows and falls through to from_chars as a double.
JsonResult<Reader::Number> Reader::parse_number(bool positive) {
    const unsigned char* start = positive ? pos_ : pos_ - 1;
    const unsigned char* digits = pos_;
    if (auto r = skip_integer_digits(); !r) return fail(std::move(r).error());
    const unsigned char* int_end = pos_;
    if (auto r = skip_fraction_and_exponent(); !r) return fail(std::move(r).error());

    if (pos_ == int_end && int_end - digits <= 20) {
        std::uint64_t sig = 0;
        bool overflow = false;
        for (const unsigned char* p = digits; p != int_end; ++p) {
            const auto d = static_cast<std::uint64_t>(*p - '0');
            if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            sig = sig * 10 + d;
        }
        if (!overflow) {
            if (positive) return Number{Number::u64, sig, 0, 0};
            // -0 and values below the i64 range are floating point, as serde_json has them.
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
            // The i64 minimum, -9223372036854775808 (magnitude 2^63), is set directly, since
            // negating 2^63 as an i64 would overflow; -0 and larger magnitudes become f64.
            if (sig == 0 || sig > min_magnitude) return Number{Number::f64, 0, 0, -static_cast<double>(sig)};
            const std::int64_t neg = sig == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(sig);
            return Number{Number::i64, 0, neg, 0};
        }
    }

    double v = 0;
    const auto* first = reinterpret_cast<const char*>(start);
    const auto* last = reinterpret_cast<const char*>(pos_);
    // from_chars reads the whole text, sign, fraction and exponent included.
    const auto res = std::from_chars(first, last, v);
    // Estimates the decimal magnitude: the integer digits after leading zeros, or minus the zeros
    // after the point when the integer part is all zeros, plus the exponent. A positive magnitude
    // is too large; zero or less underflows to a signed zero. E.g. "1e400" gives 1+400 = 401, an
    // error; "1e-400" gives 1-400 = -399, so 0.0; "0.0001e-400" gives -3-400 = -403, so 0.0.
    if (res.ec == std::errc::result_out_of_range) {
        // Out of range either way: too large is an error, too small is zero.
        std::ptrdiff_t magnitude = 0;
        const unsigned char* p = digits;
        while (p != int_end && *p == '0') ++p;
        if (p != int_end) {
            magnitude = int_end - p;
        } else if (pos_ != int_end && *int_end == '.') {
            const unsigned char* q = int_end + 1;
            while (q != pos_ && *q == '0') ++q;
            magnitude = -(q - int_end - 1);
        }
        const unsigned char* e = int_end;
        while (e != pos_ && *e != 'e' && *e != 'E') ++e;
        if (e != pos_) {
            ++e;
            const bool neg_exp = *e == '-';
            if (*e == '+' || *e == '-') ++e;
            std::ptrdiff_t exp = 0;
            // The exponent is capped at 100000, so a very long exponent cannot overflow the sum.
            for (; e != pos_; ++e) exp = std::min<std::ptrdiff_t>(exp * 10 + (*e - '0'), 100000);
            magnitude += neg_exp ? -exp : exp;
        }
        if (magnitude > 0) return fail(error(NUMBER_OUT_OF_RANGE));
        v = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc{} || std::isinf(v)) {
        return fail(error(NUMBER_OUT_OF_RANGE));
    }
    return Number{Number::f64, 0, 0, v};
}

// E.g. "integer `-3`" or "floating point `2.0`", the wording of the invalid type and value
// messages.
std::string Reader::describe(const Number& n) {
    switch (n.kind) {
        case Number::u64: return "integer `" + std::to_string(n.u) + "`";
        case Number::i64: return "integer `" + std::to_string(n.i) + "`";
        case Number::f64: break;
    }
    return "floating point `" + with_decimal_point(n.f) + "`";
}

// Skips one whole value without recursion: objects[] is a stack of the container kinds this skip
// opened and open its height, and nesting counts depth_ + open against RECURSION_LIMIT, as enter
// does. The outer loop reads one value per pass; an opening bracket pushes and goes straight to
// the first member, while a finished value drops into the inner loop, which closes containers
// until it meets a comma or open reaches 0.
JsonResult<void> Reader::skip_value() {
    // The containers opened by this skip, innermost last: true for an object.
    std::array<bool, RECURSION_LIMIT> objects{};
    std::size_t open = 0;
    // Reads one key and its colon, keeping nothing, and leaves the reader on the member's value.
    auto key_and_colon = [this]() -> JsonResult<void> {
        int c = peek();
        if (c == END) return fail(peek_error(EOF_OBJECT));
        if (c != '"') return fail(peek_error(KEY_MUST_BE_STRING));
        eat();
        if (auto r = ignore_str(); !r) return r;
        c = peek();
        if (c == END) return fail(peek_error(EOF_OBJECT));
        if (c != ':') return fail(peek_error(EXPECTED_COLON));
        eat();
        return {};
    };
    for (;;) {
        const int c = peek();
        switch (c) {
            case END: return fail(peek_error(EOF_VALUE));
            case 'n':
            case 't':
            case 'f': {
                eat();
                if (auto r = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !r) return r;
                break;
            }
            case '-':
                eat();
                if (auto r = ignore_number(); !r) return r;
                break;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                if (auto r = ignore_number(); !r) return r;
                break;
            case '"':
                eat();
                if (auto r = ignore_str(); !r) return r;
                break;
            case '[':
            case '{': {
                // Checked before the push, so open stays below RECURSION_LIMIT and objects[open]
                // is in bounds.
                if (depth_ + open + 1 > RECURSION_LIMIT) return fail(peek_error(RECURSION_LIMIT_EXCEEDED));
                const bool object = c == '{';
                objects[open++] = object;
                eat();
                // An empty "[]" or "{}" is closed at once and counts as a finished value.
                if (peek() == (object ? '}' : ']')) {
                    eat();
                    --open;
                    break;
                }
                if (object) {
                    if (auto r = key_and_colon(); !r) return r;
                }
                continue;  // the container's first value
            }
            default: return fail(peek_error(EXPECTED_VALUE));
        }
        // A value ended: close the containers that end here, then go on to the next value.
        for (;;) {
            // With every container this skip opened now closed, the value is complete and the
            // reader sits just after it.
            if (open == 0) return {};
            const bool object = objects[open - 1];
            const int n = peek();
            if (n == ',') {
                eat();
                if (object) {
                    if (auto r = key_and_colon(); !r) return r;
                }
                break;
            }
            if (n == (object ? '}' : ']')) {
                eat();
                --open;
                continue;
            }
            if (n == END) return fail(peek_error(object ? EOF_OBJECT : EOF_LIST));
            return fail(peek_error(object ? EXPECTED_OBJECT_COMMA_OR_END : EXPECTED_LIST_COMMA_OR_END));
        }
    }
}

// Called on '[' or '{': fails when one more level would pass RECURSION_LIMIT, otherwise counts the
// level in depth_ and eats the bracket.
JsonResult<void> Reader::enter() {
    if (depth_ + 1 > RECURSION_LIMIT) return fail(peek_error(RECURSION_LIMIT_EXCEEDED));
    ++depth_;
    eat();
    return {};
}

// next_key leaves the '}' unread when it reports no more keys; this consumes it. A ',' here is a
// trailing comma, anything else an unread member.
JsonResult<void> Reader::end_object() {
    switch (peek()) {
        case '}': eat(); return {};
        case ',': return fail(peek_error(TRAILING_COMMA));
        case END: return fail(peek_error(EOF_OBJECT));
        default: return fail(peek_error(TRAILING_CHARACTERS));
    }
}

// A ',' is eaten first: a ']' after it makes a trailing comma, anything else means the caller
// stopped while elements remained.
JsonResult<void> Reader::end_array() {
    switch (peek()) {
        case ']': eat(); return {};
        case ',':
            eat();
            return fail(peek_error(peek() == ']' ? TRAILING_COMMA : TRAILING_CHARACTERS));
        case END: return fail(peek_error(EOF_LIST));
        default: return fail(peek_error(TRAILING_CHARACTERS));
    }
}

// Only the end of input may follow the top-level value.
JsonResult<void> Reader::finish() {
    if (peek() != END) return fail(peek_error(TRAILING_CHARACTERS));
    return {};
}

// first_ tells whether a key has been read: the first call takes a key directly, later ones need a
// ',' first. A '}' returns none and stays unread for end_object. E.g. "{,": on the first call
// first_ is still true, so the ',' is not taken as a separator and gives KEY_MUST_BE_STRING; in
// {"a":1,} the second call eats ',' and then finds '}', giving TRAILING_COMMA. The key may view
// scratch_, so a value with escapes read after it overwrites it.
JsonResult<std::optional<std::string_view>> ObjectAccess::next_key() {
    int c = r_.peek();
    if (c == '}') return std::optional<std::string_view>{};
    if (c == ',' && !first_) {
        r_.eat();
        c = r_.peek();
    } else if (c == Reader::END) {
        return fail(r_.peek_error(EOF_OBJECT));
    } else if (first_) {
        first_ = false;
    } else {
        return fail(r_.peek_error(EXPECTED_OBJECT_COMMA_OR_END));
    }
    if (c == '"') {
        r_.eat();
        auto key = r_.parse_str();
        if (!key) return fail(std::move(key).error());
        return std::optional<std::string_view>{*key};
    }
    if (c == '}') return fail(r_.peek_error(TRAILING_COMMA));
    if (c == Reader::END) return fail(r_.peek_error(EOF_VALUE));
    return fail(r_.peek_error(KEY_MUST_BE_STRING));
}

// Expects the ':' between a key from next_key and its value.
JsonResult<void> ObjectAccess::colon() {
    const int c = r_.peek();
    if (c == ':') {
        r_.eat();
        return {};
    }
    if (c == Reader::END) return fail(r_.peek_error(EOF_OBJECT));
    return fail(r_.peek_error(EXPECTED_COLON));
}

// Same comma rules as next_key; true leaves the reader on the element's first byte, false leaves
// the ']' unread for end_array.
JsonResult<bool> ArrayAccess::next() {
    int c = r_.peek();
    if (c == ']') return false;
    if (c == ',' && !first_) {
        r_.eat();
        c = r_.peek();
    } else if (c == Reader::END) {
        return fail(r_.peek_error(EOF_LIST));
    } else if (first_) {
        first_ = false;
    } else {
        return fail(r_.peek_error(EXPECTED_LIST_COMMA_OR_END));
    }
    if (c == ']') return fail(r_.peek_error(TRAILING_COMMA));
    if (c == Reader::END) return fail(r_.peek_error(EOF_VALUE));
    return true;
}

// Takes the shortest round-trip digits from scientific to_chars and places the decimal point by
// the exponent. E.g. 1.5e-7 gives "1.5e-07": digits "15", point -6, so "0." plus six zeros plus
// "15" = "0.00000015"; 123.45 gives "1.2345e+02", point 3, so "123.45"; 3.0 gives "3" with no
// point.
std::string display_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Shortest round-trip digits with their exponent, laid out without an exponent.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e)) {
        if (ch != '.') digits.push_back(ch);
    }
    int exp = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars does not accept a leading '+', so it is stripped first.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
    const auto n = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string debug_str(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    auto escape_code = [&](unsigned cp) {
        out += "\\u{";
        bool started = false;
        // Shifts from 20 down cover up to six hex digits; leading zeros are dropped, but the last
        // digit is always written.
        for (int shift = 20; shift >= 0; shift -= 4) {
            const unsigned d = (cp >> shift) & 0xF;
            if (d != 0 || started || shift == 0) {
                out.push_back(hex[d]);
                started = true;
            }
        }
        out.push_back('}');
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    escape_code(c);
                } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0 &&
                           static_cast<unsigned char>(s[i + 1]) >= 0x80) {
                    escape_code(static_cast<unsigned char>(s[i + 1]));  // C1 control
                    ++i;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// Lead bytes C0, C1 and F5 to FF, and any stray continuation byte, are refused; a sequence cut off
// by the end of the string is refused. E.g. E0 80 80 fails because its second byte is below 0xA0.
bool is_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p != end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;       // no overlong forms
            if (c == 0xED) hi = 0x9F;       // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[k] < 0x80 || p[k] > 0xBF) return false;
        }
        p += len;
    }
    return true;
}

}  // namespace dovra::platform::json
