/*
 * Tests a JSON Reader two ways: through from_str with a callback over the whole input, and through
 * direct read_str, read_u64, read_i64, read_f64, read_bool, enter, skip_value and peek_token
 * calls. Each check compares decoded values or the exact error text, which always ends in "at line
 * L column C". The helpers skip_error and u64_result turn a parse into a single string, either the
 * value or "ok", or else the error text. The same Case table shape is reused by several tests.
 * Further tests pin down display_f64, debug_str and the nesting limit, which applies to skipped
 * values too.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/reader.hpp"

namespace dovra::platform::json {
namespace {

// An empty target, so from_str can be driven only for its parsing and skipping behaviour.
struct Unit {};

// The error text of skipping the whole input as one value.
std::string skip_error(std::string_view input) {
    // The "1 2" and "[]]" cases show that from_str rejects non-whitespace left after the
    // callback's value, reporting it as trailing characters.
    auto r = from_str<Unit>(input, [](Reader& rd, Unit&) { return rd.skip_value(); });
    return r ? std::string("ok") : r.error().to_string();
}

// Pairs an input with the one string the helper under test must produce for it.
struct Case {
    std::string_view input;
    std::string_view expected;
};

TEST(ReaderSyntax, MessagesAndPositions) {
    // The column is the count of bytes consumed on the error's line when the error is raised. For
    // example, "" gives column 0 and "   " gives column 3, while "[1 2]" gives column 4, on the
    // '2'. A leading UTF-8 byte-order mark is not skipped, so it is refused as a value at column
    // 1.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"]", "expected value at line 1 column 1"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "expected value at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"a\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[]]", "trailing characters at line 1 column 3"},
        // The column counts the bytes of the error's own line.
        {"[\n  1,\n  x]", "expected value at line 3 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(skip_error(c.input), c.expected) << c.input;

    for (std::string_view ok : {" null ", "\t\r\n[true,false,-0.5e-3,{\"a\":[{}],\"b\":\"\\u00e9\"}]\n", "\"\\ud800\""}) {
        EXPECT_EQ(skip_error(ok), "ok") << ok;
    }
}

TEST(ReaderStrings, EscapesAreDecoded) {
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00 smile")", "\xF0\x9F\x98\x80 smile"},
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {R"("")", ""},
    };
    for (const auto& c : cases) {
        Reader r(c.input);
        auto s = r.read_str();
        ASSERT_TRUE(s.ok()) << c.input << ": " << s.error().to_string();
        EXPECT_EQ(*s, c.expected) << c.input;
    }
}

TEST(ReaderStrings, PlainStringIsAViewIntoTheInput) {
    const std::string input = R"(["Game/Content/Paks/pak-00042.pak", "esc\naped"])";
    Reader r(input);
    // enter consumes the '[' so ArrayAccess can step through the elements. Dereferencing next()
    // yields true while another element is positioned to be read.
    ASSERT_TRUE(r.enter().ok());
    ArrayAccess a(r);
    ASSERT_TRUE(*a.next());
    auto plain = r.read_str();
    ASSERT_TRUE(plain.ok());
    // A string without escapes comes back as a view into the input: offset 2 skips the '[' and the
    // opening quote. The input must therefore outlive the result.
    EXPECT_EQ(plain->data(), input.data() + 2);
    ASSERT_TRUE(*a.next());
    auto escaped = r.read_str();
    ASSERT_TRUE(escaped.ok());
    EXPECT_EQ(*escaped, "esc\naped");
}

TEST(ReaderStrings, BadUnicodeIsRefused) {
    // For invalid raw UTF-8, each expected column here is the closing quote, which fits a check
    // made once the string has ended. The last case shows that a lead byte cannot be completed by
    // a decoded escape.
    const Case cases[] = {
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\xC3\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},          // overlong '/'
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},      // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // beyond U+10FFFF
        {"\"\xC3\\n\"", "invalid unicode code point at line 1 column 5"},           // split by an escape
    };
    for (const auto& c : cases) {
        Reader r(c.input);
        auto s = r.read_str();
        ASSERT_FALSE(s.ok()) << c.input;
        EXPECT_EQ(s.error().to_string(), c.expected) << c.input;
    }
}

std::string u64_result(std::string_view input) {
    // The callback moves the error out of the failed read and returns it through fail. On success
    // it stores the value and returns an empty result.
    auto r = from_str<std::uint64_t>(input, [](Reader& rd, std::uint64_t& out) -> JsonResult<void> {
        auto v = rd.read_u64();
        if (!v) return fail(std::move(v).error());
        out = *v;
        return {};
    });
    return r ? std::to_string(*r) : r.error().to_string();
}

TEST(ReaderNumbers, UnsignedValuesAndTheDescriptionsOfEverythingElse) {
    // Integers beyond u64 fall back to floating point and are quoted with ".0" appended when
    // integral; for example, 2^64 becomes `18446744073709552000.0`. Negatives that fit i64 are an
    // invalid value, and those below i64 become floating point. "-0" counts as floating point.
    // 1e-400 underflows to 0.0, but 1e400 is out of range.
    const Case cases[] = {
        {"0", "0"},
        {" 42 ", "42"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
        {"123456789012345678901234",
         "invalid type: floating point `123456789012345690000000.0`, expected u64 at line 1 column 24"},
        {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
        {"-9223372036854775809",
         "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 20"},
        {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
        {"12.5", "invalid type: floating point `12.5`, expected u64 at line 1 column 4"},
        {"2.5E-3", "invalid type: floating point `0.0025`, expected u64 at line 1 column 6"},
        {"1e-400", "invalid type: floating point `0.0`, expected u64 at line 1 column 6"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"12\"", "invalid type: string \"12\", expected u64 at line 1 column 4"},
        {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected u64 at line 1 column 8"},
        {"null", "invalid type: null, expected u64 at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {"false", "invalid type: boolean `false`, expected u64 at line 1 column 5"},
        // A container is described without being read.
        {"[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
        {" {}", "invalid type: map, expected u64 at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"12x", "trailing characters at line 1 column 3"},
        {"012", "invalid number at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(u64_result(c.input), c.expected) << c.input;
}

TEST(ReaderNumbers, SignedAndFloatingPoint) {
    auto i64 = [](std::string_view in) {
        Reader r(in);
        auto v = r.read_i64();
        return v ? std::to_string(*v) : v.error().to_string();
    };
    EXPECT_EQ(i64("-9223372036854775808"), "-9223372036854775808");
    EXPECT_EQ(i64("9223372036854775807"), "9223372036854775807");
    // 2^63 fits u64, so it is described as an integer with an invalid value, not as floating
    // point.
    EXPECT_EQ(i64("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(i64("1.5"), "invalid type: floating point `1.5`, expected i64 at line 1 column 3");

    auto f64 = [](std::string_view in) {
        Reader r(in);
        auto v = r.read_f64();
        // The check is made inside the lambda, so -1.0 only marks a failure that has already been
        // recorded.
        EXPECT_TRUE(v.ok()) << in;
        return v ? *v : -1.0;
    };
    EXPECT_EQ(f64("0.1"), 0.1);
    EXPECT_EQ(f64("-7"), -7.0);
    EXPECT_EQ(f64("18446744073709551615"), 18446744073709551615.0);
    EXPECT_EQ(f64("6.02214076e23"), 6.02214076e23);

    Reader b("false");
    auto v = b.read_bool();
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(*v);
    Reader s("\"true\"");
    // Strings are never coerced, so "\"true\"" is refused with the boolean-specific wording
    // "expected a boolean".
    EXPECT_EQ(s.read_bool().error().to_string(), "invalid type: string \"true\", expected a boolean at line 1 column 6");
}

TEST(DisplayF64, PositionalShortestDigits) {
    struct F {
        double v;
        std::string_view text;
    };
    // display_f64 writes the shortest round-tripping digits in positional form, with no exponent
    // and no ".0". For example, 1e21 gives 22 digits. The ".0" seen in the u64 error texts is
    // therefore added by those messages, not by display_f64.
    const F cases[] = {
        {1.0, "1"},          {0.1, "0.1"},         {-0.0, "-0"},
        {1e21, "1000000000000000000000"},          {1e-7, "0.0000001"},
        {123.456, "123.456"}, {-2.5e-3, "-0.0025"}, {18446744073709551616.0, "18446744073709552000"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_f64(c.v), c.text) << c.text;
}

TEST(DebugStr, QuotesAndEscapesLikeRustDebug) {
    // debug_str always wraps its input in quotes and backslash-escapes '"' and '\'.
    EXPECT_EQ(debug_str("12"), "\"12\"");
    EXPECT_EQ(debug_str("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The explicit length keeps the NUL byte, which becomes \0.
    EXPECT_EQ(debug_str(std::string_view("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
    EXPECT_EQ(debug_str("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
    EXPECT_EQ(debug_str("\xC2\x85 caf\xC3\xA9"), "\"\\u{85} caf\xC3\xA9\"");
}

TEST(ReaderDepth, SkippedValuesCountTowardsTheLimit) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(skip_error(nested(RECURSION_LIMIT)), "ok");
    // The expected columns assume RECURSION_LIMIT is 128, so the 129th '[' at column 129 is
    // refused.
    EXPECT_EQ(skip_error(nested(RECURSION_LIMIT + 1)), "recursion limit exceeded at line 1 column 129");
    std::string objects;
    for (std::size_t i = 0; i < RECURSION_LIMIT + 1; ++i) objects += "{\"k\":";
    // Each "{\"k\":" is 5 bytes, so the 129th '{' falls at column 5*128+1.
    EXPECT_EQ(skip_error(objects), "recursion limit exceeded at line 1 column " + std::to_string(5 * 128 + 1));
    // A hostile depth ends with the same error, not with the stack.
    EXPECT_EQ(skip_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(ReaderTokens, PeekTellsTheNextValueKind) {
    // peek_token skips leading whitespace and classifies the next value by its first byte without
    // consuming it, so "-1" counts as a number.
    Reader r(R"(  [null, true, -1, "s", {}, [], ?])");
    EXPECT_EQ(r.peek_token(), Token::array);
    ASSERT_TRUE(r.enter().ok());
    ArrayAccess a(r);
    for (Token expected : {Token::null, Token::boolean, Token::number, Token::string, Token::object, Token::array,
                           Token::invalid}) {
        ASSERT_TRUE(*a.next());
        EXPECT_EQ(r.peek_token(), expected);
        // '?' is peeked as Token::invalid and is not skipped, since skipping it would fail.
        if (expected != Token::invalid) {
            ASSERT_TRUE(r.skip_value().ok());
        }
    }
}

}  // namespace
}  // namespace dovra::platform::json
