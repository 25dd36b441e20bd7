#pragma once
// Writing JSON text, compact or pretty-printed with an indent of two spaces and "key": value
// members, in the forms serde_json writes: strings with the escapes \" \\ \n \r \t \b \f and \u00XX
// (lower-case hexadecimal) for the other control characters, integers in decimal, floating-point
// numbers in their shortest round-trip form ("1.0", "0.25", "1e21"; a non-finite one as null).
//
//   json::Writer w(/*pretty=*/true);
//   w.begin_object().field("version", v.version).field("base_version", v.base_version).end_object();
//   std::string text = std::move(w).take();
//
// The writer trusts its caller to nest calls properly (a key before each member value, every
// container closed); it checks nothing at run time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::platform::json {

// Appends `s` as a JSON string, quotes included.
void write_string_escaped(std::string& out, std::string_view s);
// The shortest round-trip text of a finite number, as the writer emits it.
std::string format_f64(double v);

class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // The key of the next member of the innermost object.
    Writer& key(std::string_view k);

    Writer& string(std::string_view s);
    Writer& uint(std::uint64_t v);
    Writer& sint(std::int64_t v);
    Writer& number(double v);
    Writer& boolean(bool v);
    Writer& null();

    // A member: its key, then its value.
    Writer& field(std::string_view k, std::string_view v) { return key(k).string(v); }
    Writer& field(std::string_view k, const std::string& v) { return key(k).string(v); }
    Writer& field(std::string_view k, const char* v) { return key(k).string(v); }
    Writer& field(std::string_view k, bool v) { return key(k).boolean(v); }
    Writer& field(std::string_view k, double v) { return key(k).number(v); }
    Writer& field(std::string_view k, std::uint64_t v) { return key(k).uint(v); }
    Writer& field(std::string_view k, std::uint32_t v) { return key(k).uint(v); }
    Writer& field(std::string_view k, std::int64_t v) { return key(k).sint(v); }
    Writer& field(std::string_view k, std::int32_t v) { return key(k).sint(v); }

    const std::string& str() const& { return out_; }
    std::string take() && { return std::move(out_); }

private:
    struct Level {
        bool object;
        bool first;
    };
    void before_value();
    void after_value() { has_value_ = true; }
    void begin(char open, bool object);
    void end(char close);
    void newline_indent();

    std::string out_;
    std::vector<Level> levels_;
    bool pretty_;
    bool has_value_ = false;  // the innermost container written so far holds a value
};

}  // namespace dovra::platform::json
