#pragma once
// The launcher's default window icon, drawn at build time by icon_gen.cpp.
#include <cstdint>
#include <span>

namespace dovra::icons {

inline constexpr int WINDOW_ICON_SIZE = 48;
// 48 x 48 pixels, 4 bytes each (RGBA), rows top to bottom: 9,216 bytes.
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace dovra::icons
