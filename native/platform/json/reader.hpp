#pragma once
// A pull reader over JSON text held in memory. No document is built: callers take values one at a
// time, strings come back as views into the input when they hold no escape, and numbers are read
// from their raw text. Messages and positions follow the conventions of serde_json, because the
// error texts travel on to the page and the error reporter, which match them by substring:
// a position is (line, column), the column being the bytes of that line consumed when the error
// was raised. Errors made by a record or field rule carry no position (line 0) until the enclosing
// record stamps the position at which its own reading stopped (`fix_position`).
//
// Written here rather than over a SAX library: a repeated key must fail at the key, before its value
// is read; "trailing comma" must be told from "trailing characters"; numbers must stay raw text until
// the field says what it wants; and the columns must be serde_json's. A SAX reader's own errors and
// positions give none of these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "error/result.hpp"

namespace dovra::platform::json {

template <class T>
using JsonResult = Result<T, JsonError>;

// Nested arrays and objects allowed, counting values that are only skipped.
inline constexpr std::size_t RECURSION_LIMIT = 128;

// What the next value is, judged from its first byte.
enum class Token { end, null, boolean, number, string, array, object, invalid };

class Reader {
public:
    static constexpr int END = -1;

    explicit Reader(std::string_view text)
        : begin_(reinterpret_cast<const unsigned char*>(text.data())), pos_(begin_), end_(begin_ + text.size()) {}
    explicit Reader(std::span<const std::byte> bytes)
        : begin_(reinterpret_cast<const unsigned char*>(bytes.data())), pos_(begin_), end_(begin_ + bytes.size()) {}

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Skips white space (space, tab, CR, LF) and returns the next byte without taking it, or END.
    int peek() {
        while (pos_ != end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\t' || *pos_ == '\r')) ++pos_;
        return pos_ == end_ ? END : *pos_;
    }
    // Takes the byte that peek() returned.
    void eat() { ++pos_; }
    Token peek_token();
    std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

    // An error at the bytes consumed so far.
    JsonError error(std::string message) const;
    // An error that counts the byte under the cursor as consumed.
    JsonError peek_error(std::string message) const;
    // Gives an error without a position the current one; one with a position is kept as it is.
    JsonError fix_position(JsonError e) const;
    // A message without a position, for record and field rules.
    static JsonError custom(std::string message) { return JsonError{std::move(message), 0, 0}; }
    // Reads the value at the cursor (after peek()) only far enough to describe it, and returns
    // "invalid type: {found}, expected {expected}" at the position after it.
    JsonError invalid_type(std::string_view expected);

    // Values. Each skips leading white space first. A string view stays valid until the next
    // string is read.
    JsonResult<std::string_view> read_str();
    JsonResult<void> read_string(std::string& out);
    JsonResult<std::uint64_t> read_u64();
    JsonResult<std::int64_t> read_i64();
    JsonResult<double> read_f64();
    JsonResult<bool> read_bool();
    // Skips one whole value of any kind, iteratively, within the recursion limit.
    JsonResult<void> skip_value();

    // Container plumbing for readers of records and lists (see record.hpp).
    // Counts one level of nesting for the bracket under the cursor and takes it.
    JsonResult<void> enter();
    void leave() { --depth_; }
    // Expect the closing bracket after the last member or element; it is taken.
    JsonResult<void> end_object();
    JsonResult<void> end_array();
    // After the top-level value: only white space may follow.
    JsonResult<void> finish();

private:
    friend class ObjectAccess;
    friend class ArrayAccess;

    struct Number {
        enum Kind { u64, i64, f64 } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    // Parses the string whose opening quote was taken.
    JsonResult<std::string_view> parse_str();
    JsonResult<void> parse_escape();
    JsonResult<void> parse_unicode_escape();
    JsonResult<std::uint16_t> decode_hex_escape();
    JsonResult<void> ignore_str();
    JsonResult<void> parse_ident(std::string_view rest);
    // Parses a number at the cursor; the minus sign, if any, was taken.
    JsonResult<Number> parse_number(bool positive);
    JsonResult<void> ignore_number();
    JsonResult<void> skip_integer_digits();
    JsonResult<void> skip_fraction_and_exponent();
    static std::string describe(const Number& n);

    const unsigned char* begin_;
    const unsigned char* pos_;
    const unsigned char* end_;
    std::size_t depth_ = 0;
    std::string scratch_;
};

// The members of an object whose '{' was taken (with Reader::enter).
class ObjectAccess {
public:
    explicit ObjectAccess(Reader& r) : r_(r) {}
    // The next member's key with its escapes decoded, or none at the closing brace, which is left
    // for Reader::end_object. The key stays valid until the next string is read.
    JsonResult<std::optional<std::string_view>> next_key();
    // The colon between a key and its value.
    JsonResult<void> colon();

private:
    Reader& r_;
    bool first_ = true;
};

// The elements of an array whose '[' was taken (with Reader::enter).
class ArrayAccess {
public:
    explicit ArrayAccess(Reader& r) : r_(r) {}
    // True when another element follows (its separating comma is taken); false at the closing
    // bracket, which is left for Reader::end_array.
    JsonResult<bool> next();

private:
    Reader& r_;
    bool first_ = true;
};

// The number texts used in descriptions of wrongly typed values: shortest round-trip digits in
// positional notation, as Rust's Display prints an f64 ("-0", "1000", "18446744073709552000").
std::string display_f64(double v);
// Rust's Debug form of a string: quoted, with quotes, backslashes and control characters escaped.
std::string debug_str(std::string_view s);
// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view s);

}  // namespace dovra::platform::json
