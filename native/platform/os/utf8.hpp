#pragma once
// UTF-8 checks for text that comes from outside (files, paths).

#include <string>
#include <string_view>

namespace dovra::platform::os {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view bytes);

// The text with each ill-formed sequence replaced by U+FFFD (one per maximal ill-formed prefix).
std::string utf8_lossy(std::string_view bytes);

}  // namespace dovra::platform::os
