/*
 * Builds JSON text into one string: free functions escape strings and format doubles, and Writer
 * keeps a stack of open containers whose flags decide where commas, newlines and indentation go.
 * Each value method calls before_value to write the separator for an array slot, appends its text,
 * then calls after_value. Inside an object, key writes the separator instead, so a key must come
 * before each member value. end pops the level before indenting, so a closing bracket lines up
 * with its opener.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

namespace dovra::platform::json {

void write_string_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes from 0x80 up pass through unchanged, so UTF-8 sequences are copied as they are;
        // only control bytes, the quote and the backslash end a plain run.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // The plain run before this byte is copied with one append rather than byte by byte.
        out.append(s, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    // The run after the last escape, or the whole string when nothing needed escaping.
    out.append(s, plain, s.size() - plain);
    out.push_back('"');
}

std::string format_f64(double v) {
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // With no precision given, scientific to_chars gives the shortest digits that read back to the
    // same double, such as 1.2345e+03 for 1234.5; the code below only moves the decimal point.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e)) {
        if (ch != '.') digits.push_back(ch);
    }
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars rejects a leading plus sign, so it is dropped; a minus stays for negative
    // exponents.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    const int length = static_cast<int>(digits.size());
    const int kk = exp + 1;      // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - length;   // |v| = digits * 10^k
    // For 1234.5 the digits are 12345, exp 3, kk 4 and k -1, so the next branch writes 1234.5; for
    // 100 the digits are 1, kk 3 and k 2, so this branch writes 100.0.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

void Writer::newline_indent() {
    out_.push_back('\n');
    // Two spaces per open container; end pops its level first, so the closing bracket gets the
    // parent's depth.
    out_.append(levels_.size() * 2, ' ');
}

// At top level nothing is written, so consecutive top-level values get no separator; in an array a
// comma precedes every value but the first, plus a newline and indent in pretty mode.
void Writer::before_value() {
    if (levels_.empty() || levels_.back().object) return;  // a member's value follows its key
    Level& top = levels_.back();
    if (pretty_) {
        if (!top.first) out_.push_back(',');
        newline_indent();
    } else if (!top.first) {
        out_.push_back(',');
    }
    top.first = false;
}

void Writer::begin(char open, bool object) {
    // The separator is written at the parent's depth, before the new level is pushed.
    before_value();
    levels_.push_back(Level{object, true});
    // Cleared so that end can recognise an empty container, which closes on the same line as {} or
    // [].
    has_value_ = false;
    out_.push_back(open);
}

void Writer::end(char close) {
    levels_.pop_back();
    // Pretty {"a":1} comes out as {, then key's newline, two spaces and "a": 1, then a newline at
    // depth zero and }.
    if (pretty_ && has_value_) newline_indent();
    out_.push_back(close);
    after_value();
}

Writer& Writer::begin_object() {
    begin('{', true);
    return *this;
}

Writer& Writer::end_object() {
    end('}');
    return *this;
}

Writer& Writer::begin_array() {
    begin('[', false);
    return *this;
}

Writer& Writer::end_array() {
    end(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    // Needs an open object on the stack; the comma and indent mirror before_value, which skips
    // objects so that the value stays on the key's line.
    Level& top = levels_.back();
    if (pretty_) {
        if (!top.first) out_.push_back(',');
        newline_indent();
    } else if (!top.first) {
        out_.push_back(',');
    }
    top.first = false;
    write_string_escaped(out_, k);
    out_ += pretty_ ? ": " : ":";
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    write_string_escaped(out_, s);
    after_value();
    return *this;
}

namespace {

// 24 characters hold any 64-bit integer with its sign.
template <class Int>
void append_integer(std::string& out, Int v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace

Writer& Writer::uint(std::uint64_t v) {
    before_value();
    append_integer(out_, v);
    after_value();
    return *this;
}

Writer& Writer::sint(std::int64_t v) {
    before_value();
    append_integer(out_, v);
    after_value();
    return *this;
}

Writer& Writer::number(double v) {
    before_value();
    // NaN and infinities have no JSON form, so they are written as null.
    out_ += std::isfinite(v) ? format_f64(v) : "null";
    after_value();
    return *this;
}

Writer& Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    after_value();
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    after_value();
    return *this;
}

}  // namespace dovra::platform::json
