/*
 * Tests Writer, which builds JSON text through chained calls that open and close objects and
 * arrays, emit keys, fields and scalars, and finish with take() or str(). The same call sequence
 * is checked in compact and two-space pretty form. String escaping is checked by reading the
 * output back through Reader, and format_f64 is checked for when it switches to exponent notation.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace dovra::platform::json {
namespace {

std::string sample(bool pretty) {
    Writer w(pretty);
    // field writes a key and its value in one call. After key, the next call supplies that key's
    // value.
    w.begin_object().field("a", std::uint64_t{1}).key("b").begin_array();
    w.uint(1).string("x").begin_object().end_object().begin_array().end_array();
    w.begin_object().field("n", std::int64_t{-2}).end_object();
    w.end_array().field("c", true).key("d").null().end_object();
    // take is called on an rvalue, so the text is moved out of the writer.
    return std::move(w).take();
}

TEST(Writer, CompactForm) {
    EXPECT_EQ(sample(false), R"({"a":1,"b":[1,"x",{},[],{"n":-2}],"c":true,"d":null})");
}

TEST(Writer, PrettyFormIndentsByTwoSpaces) {
    EXPECT_EQ(sample(true),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    1,\n"
              "    \"x\",\n"
              "    {},\n"
              "    [],\n"
              "    {\n"
              "      \"n\": -2\n"
              "    }\n"
              "  ],\n"
              "  \"c\": true,\n"
              "  \"d\": null\n"
              "}");
    Writer empty(true);
    // Pretty form keeps empty containers on one line.
    empty.begin_object().end_object();
    EXPECT_EQ(empty.str(), "{}");
}

TEST(Writer, StringEscapes) {
    struct E {
        std::string_view in;
        std::string_view out;
    };
    const E cases[] = {
        {"plain/path", R"("plain/path")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f caf\xC3\xA9", "\"\x7f caf\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        std::string out;
        write_string_escaped(out, c.in);
        EXPECT_EQ(out, c.out);
        // What the writer escapes, the reader gives back.
        Reader r(out);
        auto back = r.read_str();
        ASSERT_TRUE(back.ok()) << out;
        EXPECT_EQ(*back, c.in);
    }
}

TEST(Writer, FloatingPointShortestForm) {
    struct F {
        double v;
        std::string_view text;
    };
    const F cases[] = {
        {1.0, "1.0"},       {0.1, "0.1"},         {-2.5, "-2.5"},       {0.0, "0.0"},
        {-0.0, "-0.0"},     {123.456, "123.456"}, {1e15, "1000000000000000.0"},
        {1e16, "1e16"},     {0.0001, "0.0001"},   {0.00001, "0.00001"}, {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"}, {1.2345678901234568e20, "1.2345678901234568e20"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
    Writer w;
    // An infinity is written as null.
    w.begin_array().number(42.5).number(1.0 / 0.0).end_array();
    EXPECT_EQ(w.str(), "[42.5,null]");
}

}  // namespace
}  // namespace dovra::platform::json
