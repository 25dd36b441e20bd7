/*
 * Tests SHA-256 against fixed digests, checks that hashing in pieces of any size equals hashing in
 * one call, and checks that finish restarts the state and that a moved state keeps its input. It
 * also tests hex encoding and UUID text layout. For new v4 UUIDs it checks the version and variant
 * bits, uniqueness over 2000 draws, and that each bit of the first byte varies.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "crypto/uuid.hpp"

namespace dovra::platform::crypto {
namespace {

struct Vector {
    std::string input;
    const char* hex;
};

TEST(Sha256, KnownVectors) {
    const std::vector<Vector> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The failure message names the input by its size, so the million-byte input is not printed.
    for (const auto& v : vectors) {
        EXPECT_EQ(sha256_hex(v.input), v.hex) << "input of " << v.input.size() << " bytes";
    }
}

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // Deterministic bytes: i = 1 gives 131, and i = 2 gives 262 & 0xff = 6.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
    return out;
}

TEST(Sha256, PiecesOfOddSizesEqualOneShot) {
    const auto data = pattern(1 << 20);
    const std::string whole = sha256_hex(data);
    // The sizes fall on either side of the 64-byte block, so partial blocks must be carried across
    // update calls; 1'048'575 leaves a final piece of one byte.
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 1000u, 4097u, 65'537u, 1'048'575u}) {
        Sha256State s;
        std::span<const std::uint8_t> rest(data);
        while (!rest.empty()) {
            std::size_t n = std::min(piece, rest.size());
            s.update(rest.first(n));
            rest = rest.subspan(n);
        }
        EXPECT_EQ(to_hex_lower(s.finish()), whole) << "pieces of " << piece;
    }
}

TEST(Sha256, FinishStartsOverAndMovedStateGoesOn) {
    Sha256State s;
    s.update(std::string_view("ab"));
    // The move happens midway, so the moved-to state must still hold the buffered "ab".
    Sha256State moved = std::move(s);
    moved.update(std::string_view("c"));
    EXPECT_EQ(to_hex_lower(moved.finish()), sha256_hex(std::string_view("abc")));
    // After finish the state is empty again, not a continuation of "abc".
    EXPECT_EQ(to_hex_lower(moved.finish()), sha256_hex(std::string_view("")));
    moved.update(std::string_view("abc"));
    // A fresh message after a finish gives the same digest as "abc" in the vectors above.
    EXPECT_EQ(to_hex_lower(moved.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(to_hex_lower(bytes), "000fa0ff5c");
    EXPECT_EQ(to_hex_lower({}), "");
}

TEST(Uuid, HyphenatedLayout) {
    const Uuid id = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0xff};
    EXPECT_EQ(uuid_to_hyphenated(id), "123e4567-e89b-42d3-a456-4266141740ff");
}

TEST(Uuid, NewV4HasVersionAndVariantAndDiffers) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    std::array<int, 16> ones{};  // how often each bit of byte 0 is set: random bits must vary
    for (int i = 0; i < 2000; ++i) {
        Uuid id = uuid_new_v4();
        // Byte 6 must carry version nibble 4 and byte 8 the top bits 10, which the regex sees as
        // '4' and [89ab].
        EXPECT_EQ(id[6] >> 4, 4);
        EXPECT_EQ(id[8] >> 6, 2);
        for (int b = 0; b < 8; ++b) ones[static_cast<std::size_t>(b)] += (id[0] >> b) & 1;
        std::string text = uuid_to_hyphenated(id);
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 2000u);
    for (int b = 0; b < 8; ++b) {
        // Of 2000 draws each bit should be set about 1000 times; the 800 to 1200 band allows for
        // random spread.
        EXPECT_GT(ones[static_cast<std::size_t>(b)], 800);
        EXPECT_LT(ones[static_cast<std::size_t>(b)], 1200);
    }
}

}  // namespace
}  // namespace dovra::platform::crypto
