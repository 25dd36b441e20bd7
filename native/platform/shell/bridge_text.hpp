#pragma once
// Texts that cross the page bridge (command and operation names, arguments, URLs, event names) are
// carried whole: as UTF-8 bytes with their length, never through a NUL-terminated copy, and only
// when they are valid Unicode. Each engine hands its strings over in its own form and converts
// them here, so that every check after this one sees exactly the text the page sent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::platform::shell {

// A page string that the engine converted to UTF-8 itself, with the string's own length in UTF-16
// code units. Whole only when the bytes are valid UTF-8 (no encoded surrogates) and stand for
// exactly that many code units: a conversion that stopped early (at a NUL or at an unpaired
// surrogate) or dropped an unpaired surrogate is refused.
std::optional<std::string> bridge_text_from_utf8(std::string_view utf8, std::size_t utf16_length);

// A page string handed over as UTF-16 with its length, converted whole; an unpaired surrogate is
// refused.
std::optional<std::string> bridge_text_from_utf16(std::u16string_view utf16);

// The rejection text of a call whose `key` member is not valid Unicode text.
std::string invalid_text_refusal(std::string_view key);

}  // namespace dovra::platform::shell
