// The system's preferred random source (BCryptGenRandom).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <string>

#include "crypto/uuid.hpp"
#include "error/panic.hpp"

namespace dovra::platform::crypto {

void random_fill(std::span<std::byte> out) {
    while (!out.empty()) {
        // BCryptGenRandom takes a ULONG count, so the buffer is filled in pieces of at most 2^30
        // bytes; a 3 GiB buffer takes three calls.
        const std::size_t n = std::min<std::size_t>(out.size(), 1u << 30);
        // With no algorithm handle, BCRYPT_USE_SYSTEM_PREFERRED_RNG selects the system's
        // generator, and any failing status panics with its number.
        const NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(st)) {
            panic("could not read the system's random source: NTSTATUS " + std::to_string(static_cast<long long>(st)));
        }
        out = out.subspan(n);
    }
}

}  // namespace dovra::platform::crypto
