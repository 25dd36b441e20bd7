#pragma once
// The window's default icon from the executable's own icon group 32512.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shell/shell.hpp"

namespace dovra::platform::shell::win32 {

inline constexpr int EXECUTABLE_ICON_GROUP = 32512;

// A 32-bit icon image's pixels as the icon stores them (BGRA, bottom row first) as RGBA rows top
// to bottom. `bgra` holds at least width x height x 4 bytes.
std::vector<std::uint8_t> icon_bgra_bottom_up_to_rgba(std::span<const std::uint8_t> bgra, int width, int height);

// The size x size 32-bit image of the group, converted; nothing when the group has none.
std::optional<WindowIcon> executable_icon_image(int size);

}  // namespace dovra::platform::shell::win32
