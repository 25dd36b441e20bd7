#pragma once
// SHA-256 over a stream of bytes, fed in pieces as they arrive.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace dovra::platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256State {
public:
    Sha256State();
    ~Sha256State();
    Sha256State(Sha256State&&) noexcept;
    Sha256State& operator=(Sha256State&&) noexcept;
    Sha256State(const Sha256State&) = delete;
    Sha256State& operator=(const Sha256State&) = delete;

    void update(std::span<const std::byte> bytes);
    void update(std::span<const std::uint8_t> bytes) { update(std::as_bytes(bytes)); }
    void update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

    // The digest of everything fed in so far; the state then starts over, empty.
    Sha256Digest finish();

    struct Impl;  // backend-specific

private:
    std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal, two digits per byte.
std::string to_hex_lower(std::span<const std::uint8_t> bytes);

std::string sha256_hex(std::span<const std::byte> bytes);
inline std::string sha256_hex(std::span<const std::uint8_t> bytes) { return sha256_hex(std::as_bytes(bytes)); }
inline std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace dovra::platform::crypto
