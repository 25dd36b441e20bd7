/*
 * Parses a bridge message as JSON into a BridgeValue tree by recursive descent over a string view
 * and a cursor. Each value records its kind, its decoded payload and the exact source text it came
 * from. Strings are collected as UTF-16 units and handed to bridge_text_from_utf16 for the final
 * conversion. Nesting past BRIDGE_DEPTH_LIMIT or any trailing text fails the whole parse, while an
 * object key that is not valid Unicode drops only that member.
 */
#include "shell/bridge_message.hpp"

#include <charconv>

#include "shell/bridge_text.hpp"

namespace dovra::platform::shell {

namespace {

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    // Trailing whitespace is allowed, but anything else after the value fails the document: "1 2"
    // parses 1 and then stops short of the end.
    std::optional<BridgeValue> document() {
        auto v = value(0);
        skip_ws();
        if (!v || pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    // Skips whitespace before looking, so separators and closers are found regardless of spacing.
    bool take(char c) {
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // There is no whitespace skip and no word-boundary check: "nullx" takes "null", and the
    // leftover "x" fails later.
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::optional<BridgeValue> value(std::size_t depth) {
        // Depth counts containers from 0 at the top; a value nested beyond the limit fails the
        // whole parse.
        if (depth > BRIDGE_DEPTH_LIMIT) return std::nullopt;
        skip_ws();
        if (pos_ >= s_.size()) return std::nullopt;
        const std::size_t start = pos_;
        BridgeValue v;
        const char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            v.kind = BridgeValue::Kind::object;
            if (!take('}')) {
                do {
                    // take(',') leaves the cursor on any whitespace after the comma, and string()
                    // skips none itself.
                    skip_ws();
                    auto key = string();
                    if (!key || !take(':')) return std::nullopt;
                    auto m = value(depth + 1);
                    if (!m) return std::nullopt;
                    // A key that is JSON but not valid Unicode is parsed and its value consumed,
                    // yet the member is left out.
                    if (*key) v.members.emplace_back(std::move(**key), std::move(*m));
                } while (take(','));
                if (!take('}')) return std::nullopt;
            }
        } else if (c == '[') {
            ++pos_;
            v.kind = BridgeValue::Kind::array;
            if (!take(']')) {
                do {
                    auto e = value(depth + 1);
                    if (!e) return std::nullopt;
                    v.elements.push_back(std::move(*e));
                } while (take(','));
                if (!take(']')) return std::nullopt;
            }
        } else if (c == '"') {
            auto t = string();
            if (!t) return std::nullopt;
            v.kind = BridgeValue::Kind::string;
            v.text = std::move(*t);
        } else if (literal("null")) {
            v.kind = BridgeValue::Kind::null;
        } else if (literal("true") || literal("false")) {
            v.kind = BridgeValue::Kind::boolean;
            // literal has consumed the word, so the first character of the raw text tells true
            // from false.
            v.boolean = s_[start] == 't';
        } else {
            const std::size_t end = number_end();
            double d = 0;
            auto r = std::from_chars(s_.data() + pos_, s_.data() + end, d);
            // Values from_chars cannot represent, such as "1e999" (out of range), are refused, and
            // the parsed length must match the grammar's extent exactly.
            if (end == pos_ || r.ec != std::errc{} || r.ptr != s_.data() + end) return std::nullopt;
            pos_ = end;
            v.kind = BridgeValue::Kind::number;
            v.number = d;
        }
        // json keeps the raw slice from the first non-space character, inner whitespace included,
        // so nested values carry their own source text.
        v.json = std::string(s_.substr(start, pos_ - start));
        return v;
    }

    // The end of JSON's number grammar from the cursor: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?;
    // the cursor itself when there is none.
    std::size_t number_end() const {
        // For example, "-0.5e+3" ends after the 3, and "01" ends after the 0, leaving "1" to fail
        // the document. "1." and "1e" return the cursor, which the caller treats as no number.
        std::size_t i = pos_;
        auto digits = [&] {
            const std::size_t from = i;
            while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
            return i - from;
        };
        if (i < s_.size() && s_[i] == '-') ++i;
        if (i < s_.size() && s_[i] == '0') {
            ++i;
        } else if (digits() == 0) {
            return pos_;
        }
        if (i < s_.size() && s_[i] == '.') {
            ++i;
            if (digits() == 0) return pos_;
        }
        if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
            ++i;
            if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
            if (digits() == 0) return pos_;
        }
        return i;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A string at the cursor: none when it is not JSON; an empty inner optional when it is JSON
    // but not valid Unicode.
    std::optional<std::optional<std::string>> string() {
        if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
        ++pos_;
        std::u16string units;
        while (true) {
            if (pos_ >= s_.size()) return std::nullopt;
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                break;
            }
            // Raw control characters are refused; they must arrive escaped.
            if (c < 0x20) return std::nullopt;
            if (c == '\\') {
                if (pos_ + 1 >= s_.size()) return std::nullopt;
                const char e = s_[pos_ + 1];
                pos_ += 2;
                switch (e) {
                    case '"': units.push_back(u'"'); break;
                    case '\\': units.push_back(u'\\'); break;
                    case '/': units.push_back(u'/'); break;
                    case 'b': units.push_back(u'\b'); break;
                    case 'f': units.push_back(u'\f'); break;
                    case 'n': units.push_back(u'\n'); break;
                    case 'r': units.push_back(u'\r'); break;
                    case 't': units.push_back(u'\t'); break;
                    case 'u': {
                        if (pos_ + 4 > s_.size()) return std::nullopt;
                        unsigned u = 0;
                        for (int i = 0; i < 4; ++i) {
                            const int h = hex(s_[pos_ + static_cast<std::size_t>(i)]);
                            if (h < 0) return std::nullopt;
                            u = u * 16 + static_cast<unsigned>(h);
                        }
                        pos_ += 4;
                        units.push_back(static_cast<char16_t>(u));
                        break;
                    }
                    default: return std::nullopt;
                }
                continue;
            }
            // Raw UTF-8: one sequence to its code units; a damaged one marks the text invalid.
            std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
            if (len == 0 || pos_ + len > s_.size()) {
                units.push_back(0xDC00);  // a lone trailing half: refused below
                ++pos_;
                continue;
            }
            // The lead byte keeps only its payload bits: 0xC3 masked with 0x1F gives 3, and with
            // the next byte 0xA9 this becomes (3 << 6) | 0x29 = 0xE9.
            char32_t cp = len == 1 ? c : c & (0x7F >> len);
            bool ok = true;
            for (std::size_t i = 1; i < len; ++i) {
                const auto b = static_cast<unsigned char>(s_[pos_ + i]);
                if ((b & 0xC0) != 0x80) ok = false;
                cp = (cp << 6) | (b & 0x3F);
            }
            // Smallest code point for each length, which rejects overlong forms such as 0xC0 0x80
            // for U+0000. On failure only one byte is skipped, so each following continuation byte
            // adds its own marker.
            static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (!ok || cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                units.push_back(0xDC00);
                ++pos_;
                continue;
            }
            pos_ += len;
            // Supplementary code points become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
            // giving 0xD83D and then 0xDE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
                units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                units.push_back(static_cast<char16_t>(cp));
            }
        }
        return bridge_text_from_utf16(units);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

// Searches from the back, so in {"a":1,"a":2} the key "a" yields 2; a value that is not an object
// has no members.
const BridgeValue* BridgeValue::member(std::string_view key) const {
    if (kind != Kind::object) return nullptr;
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

std::optional<std::string> BridgeValue::text_member(std::string_view key) const {
    const BridgeValue* m = member(key);
    // A missing or non-string member yields an empty string rather than none.
    if (!m || m->kind != Kind::string) return std::string();
    return m->text;
}

std::optional<double> BridgeValue::number_member(std::string_view key) const {
    const BridgeValue* m = member(key);
    if (!m || m->kind != Kind::number) return std::nullopt;
    return m->number;
}

std::optional<BridgeValue> parse_bridge_value(std::string_view json) { return Parser(json).document(); }

}  // namespace dovra::platform::shell
