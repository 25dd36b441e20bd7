#pragma once
// Turning the update server's manifest body into a validated Manifest: the size limit, the reader
// and the rules, with the context the launcher puts over every failure of these steps.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "error/error.hpp"
#include "manifest/records.hpp"

namespace dovra::updater {

// Largest manifest body accepted; a body of exactly this size is accepted.
inline constexpr std::uint64_t MANIFEST_BODY_LIMIT = 16 * 1024 * 1024;

// "manifest body exceeds 16777216 byte limit", under the parse context.
ContextError manifest_body_too_large();

// Parses and validates a whole body (already known to be within the limit). Every failure carries
// the context "Failed to parse manifest.json".
Res<manifest::Manifest> manifest_from_body(std::span<const std::byte> body);

}  // namespace dovra::updater
