#pragma once
// Random (version 4) UUIDs and the operating system's random source behind them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dovra::platform::crypto {

using Uuid = std::array<std::uint8_t, 16>;

// Fills the buffer from the operating system's random source. A source that cannot deliver is a
// broken system, and panics.
void random_fill(std::span<std::byte> out);

// 122 random bits with the version (4) and variant (10xx) bits set.
Uuid uuid_new_v4();

// Lower case, groups of 8-4-4-4-12 hexadecimal digits: 36 characters.
std::string uuid_to_hyphenated(const Uuid& id);

}  // namespace dovra::platform::crypto
