#pragma once
// A page call as the engine hands it over: the JSON text of {id, kind, name, args}, made by the
// engine's own serializer (never by page script). Strings are decoded to UTF-16 code units first
// and then taken whole with bridge_text_from_utf16, so a name or URL holding an escaped unpaired
// surrogate is refused as that one member, not as the whole call, and a NUL stays part of the text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra::platform::shell {

class BridgeValue {
public:
    enum class Kind { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::optional<std::string> text;  // a string member; none when it is not valid Unicode
    std::string json;                 // the value's own JSON text, as the engine wrote it
    std::vector<std::pair<std::string, BridgeValue>> members;  // keys that are valid Unicode only
    std::vector<BridgeValue> elements;

    // The member of that key (the last one, as script would see it); none when absent or when
    // this is not an object.
    const BridgeValue* member(std::string_view key) const;
    // A string member: "" when absent or not a string, none when not valid Unicode.
    std::optional<std::string> text_member(std::string_view key) const;
    std::optional<double> number_member(std::string_view key) const;
};

// Nested arrays and objects allowed in a call.
inline constexpr std::size_t BRIDGE_DEPTH_LIMIT = 128;

// None for text that is not one JSON value.
std::optional<BridgeValue> parse_bridge_value(std::string_view json);

}  // namespace dovra::platform::shell
