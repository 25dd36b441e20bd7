// Backend-independent parts: hex text, one-shot hashing and the UUID layout.
#include "crypto/sha256.hpp"
#include "crypto/uuid.hpp"

namespace dovra::platform::crypto {

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7" and {0x00, 0xff} gives "00ff";
// an empty span gives an empty string.
std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::span<const std::byte> bytes) {
    Sha256State state;
    state.update(bytes);
    Sha256Digest d = state.finish();
    return to_hex_lower(d);
}

Uuid uuid_new_v4() {
    Uuid id;
    random_fill(std::as_writable_bytes(std::span(id)));
    // Forces the version nibble: the high four bits of byte 6 become 0100, so 0xF3 becomes 0x43.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
    // Forces the variant: the top two bits of byte 8 become 10, so 0xF3 becomes 0xB3.
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

std::string uuid_to_hyphenated(const Uuid& id) {
    std::string hex = to_hex_lower(id);
    std::string out;
    out.reserve(36);
    std::size_t pos = 0;
    // The 32 digits are split 8+4+4+4+12, with a hyphen before every group but the first, giving
    // 32 + 4 = 36 characters.
    for (std::size_t group : {8u, 4u, 4u, 4u, 12u}) {
        if (pos != 0) out.push_back('-');
        out.append(hex, pos, group);
        pos += group;
    }
    return out;
}

}  // namespace dovra::platform::crypto
