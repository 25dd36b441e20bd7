#pragma once
// A small JSON document for the DevTools protocol's messages: parsed whole (they are small and
// nested), members looked up by name. Strings are UTF-8; a lone surrogate escape is kept as its
// three-byte form so that it survives the trip to UTF-16.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

struct Value {
    enum Kind { null, boolean, number, string, array, object };
    Kind kind = null;
    bool flag = false;
    std::string text;  // a string's UTF-8, or a number's raw text
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    // The member of that name; a null value when there is none or this is not an object.
    const Value& operator[](std::string_view key) const;
    bool has(std::string_view key) const;
    bool is_true() const { return kind == boolean && flag; }
    std::string str() const { return kind == string ? text : std::string(); }
    long long integer() const;
    double real() const;
};

std::optional<Value> parse_json(std::string_view text);

// TEXT as a JSON string literal (also a JavaScript string literal), with its quotes.
std::string quote(std::string_view utf8);
// A value written back as JSON text.
std::string to_json(const Value& v);

// UTF-16 to UTF-8 and back; unpaired surrogates pass both ways in their three-byte form.
std::string narrow(std::wstring_view w);
std::wstring widen(std::string_view s);

}  // namespace standin
