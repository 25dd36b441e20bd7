#include "json_value.hpp"

#include <cstdlib>

namespace standin {

namespace {

// Returned by reference from operator[] for any missing key. Chained lookups such as
// msg["error"]["message"] therefore need no check, and they end in an empty string.
const Value NULL_VALUE{};

// Encodes a code point as one to four bytes. For U+00E9: 0xE9 is below 0x800, so the bytes are
// 0xC0|(0xE9>>6)=0xC3 and 0x80|(0xE9&0x3F)=0xA9. A surrogate value from 0xD800 to 0xDFFF takes the
// three-byte branch unchanged.
void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Parser {
public:
    explicit Parser(std::string_view t) : t_(t) {}

    // Fills V from the current position. DEPTH caps nesting at 200 levels, so deeply nested input
    // fails instead of exhausting the stack. For "null", V keeps its default kind.
    bool value(Value& v, int depth) {
        if (depth > 200) return false;
        ws();
        if (i_ >= t_.size()) return false;
        const char c = t_[i_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.kind = Value::string;
            return string(v.text);
        }
        if (word("true")) {
            v.kind = Value::boolean;
            v.flag = true;
            return true;
        }
        if (word("false")) {
            v.kind = Value::boolean;
            return true;
        }
        if (word("null")) return true;
        // Numbers are not checked. Any run of sign, digit, dot and exponent characters is kept as
        // raw text, and integer() and real() convert it when asked.
        if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i_;
            while (i_ < t_.size() && (std::string_view("+-.eE0123456789").find(t_[i_]) != std::string_view::npos)) ++i_;
            v.kind = Value::number;
            v.text = std::string(t_.substr(start, i_ - start));
            return true;
        }
        return false;
    }
    // True only when nothing but whitespace follows the value; parse_json needs this to reject
    // trailing text.
    bool at_end() {
        ws();
        return i_ == t_.size();
    }

private:
    void ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
    }
    // Matches the literal at the current position and steps past it. On a mismatch the position
    // does not move.
    bool word(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    // Reads exactly four hex digits, in either case, into OUT. It fails when fewer than four
    // remain or one of them is not a hex digit.
    bool hex4(unsigned& out) {
        if (i_ + 4 > t_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    // Called at the opening quote. It appends the decoded text to OUT and stops just past the
    // closing quote. Other bytes, control characters included, are copied as they are. An unknown
    // escape, or the end of the text before the closing quote, fails.
    bool string(std::string& out) {
        ++i_;  // the opening quote
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) return false;
            const char e = t_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(i_, 2) == "\\u") {
                        const std::size_t back = i_;
                        i_ += 2;
                        unsigned lo = 0;
                        if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            // The second escape is not a low surrogate. Rewinding lets it be
                            // decoded on its own, and the high surrogate stays unpaired.
                            i_ = back;
                        }
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    // Empty brackets are accepted. Otherwise items are separated by commas, and a trailing comma
    // fails because the next value cannot parse.
    bool array(Value& v, int depth) {
        v.kind = Value::array;
        ++i_;
        ws();
        if (i_ < t_.size() && t_[i_] == ']') {
            ++i_;
            return true;
        }
        while (true) {
            Value item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            ws();
            if (i_ >= t_.size()) return false;
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == ']') {
                ++i_;
                return true;
            }
            return false;
        }
    }
    // Keys must be strings. Members keep their order, and duplicate keys are all kept; operator[]
    // and has() find the first one.
    bool object(Value& v, int depth) {
        v.kind = Value::object;
        ++i_;
        ws();
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return true;
        }
        while (true) {
            ws();
            if (i_ >= t_.size() || t_[i_] != '"') return false;
            std::string key;
            if (!string(key)) return false;
            ws();
            if (i_ >= t_.size() || t_[i_] != ':') return false;
            ++i_;
            Value item;
            if (!value(item, depth + 1)) return false;
            v.members.emplace_back(std::move(key), std::move(item));
            ws();
            if (i_ >= t_.size()) return false;
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == '}') {
                ++i_;
                return true;
            }
            return false;
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

}  // namespace

// A linear scan. A value that is not an object has no members, so it also answers the null value.
const Value& Value::operator[](std::string_view key) const {
    for (const auto& [k, v] : members)
        if (k == key) return v;
    return NULL_VALUE;
}

bool Value::has(std::string_view key) const {
    for (const auto& m : members)
        if (m.first == key) return true;
    return false;
}

// Base 10, stopping at the first character that is not a digit, so "1.5e3" gives 1. Values of any
// other kind give 0.
long long Value::integer() const { return kind == number ? std::strtoll(text.c_str(), nullptr, 10) : 0; }
// Any value that is not a number gives 0.0.
double Value::real() const { return kind == number ? std::strtod(text.c_str(), nullptr) : 0; }

std::optional<Value> parse_json(std::string_view text) {
    Parser p(text);
    Value v;
    if (!p.value(v, 0) || !p.at_end()) return std::nullopt;
    return v;
}

// Escapes the quote, the backslash and the control characters below 0x20, using short forms where
// they exist. Other bytes are copied as they are, apart from the two three-byte cases below.
std::string quote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else if (c == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
                    // A lone surrogate in its three-byte form goes out as its escape.
                    const unsigned cp = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                                        (static_cast<unsigned char>(s[i + 2]) & 0x3F);
                    out += "\\u";
                    for (int k = 12; k >= 0; k -= 4) out += hex[(cp >> k) & 15];
                    i += 2;
                } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                    // U+2028 and U+2029 end a line in older JavaScript.
                    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Numbers go back as the raw text they were parsed from, so they keep their digits. Strings go
// through quote(), and object members keep their order.
std::string to_json(const Value& v) {
    switch (v.kind) {
        case Value::null: return "null";
        case Value::boolean: return v.flag ? "true" : "false";
        case Value::number: return v.text;
        case Value::string: return quote(v.text);
        case Value::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + to_json(v.items[i]);
            return out + "]";
        }
        case Value::object: {
            std::string out = "{";
            for (std::size_t i = 0; i < v.members.size(); ++i)
                out += (i ? "," : "") + quote(v.members[i].first) + ":" + to_json(v.members[i].second);
            return out + "}";
        }
    }
    return "null";
}

// Works one unit at a time. A high surrogate followed by a low one becomes one code point. Any
// other unit, an unpaired surrogate included, is encoded on its own, in three bytes when it is a
// surrogate.
std::string narrow(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        unsigned cp = static_cast<unsigned short>(w[i]);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size()) {
            const unsigned lo = static_cast<unsigned short>(w[i + 1]);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        put_utf8(out, cp);
    }
    return out;
}

// Decodes by the lead byte only; continuation bytes are not checked. A lead byte whose sequence
// would run past the end, or that fits no pattern, gives U+FFFD and advances one byte.
std::wstring widen(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        unsigned cp = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80) cp = c;
        else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3F), n = 2;
        else if ((c & 0xF0) == 0xE0 && i + 2 < s.size())
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F), n = 3;
        else if ((c & 0xF8) == 0xF0 && i + 3 < s.size())
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3F), n = 4;
        i += n;
        // A code point above the BMP is split into a surrogate pair. For U+1F600: 0xF600, then
        // 0xD800+0x3D=0xD83D and 0xDC00+0x200=0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

}  // namespace standin
