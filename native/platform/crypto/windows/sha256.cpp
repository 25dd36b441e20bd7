// SHA-256 through BCrypt hash objects.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "crypto/sha256.hpp"
#include "error/panic.hpp"

namespace dovra::platform::crypto {
namespace {

BCRYPT_ALG_HANDLE sha256_provider() {
    // Opened once for the process: opening a provider is the costly part of a new state.
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            panic("BCrypt provides no SHA-256");
        }
        return a;
    }();
    return alg;
}

}  // namespace

struct Sha256State::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;

    Impl() { init(); }
    ~Impl() {
        if (hash) BCryptDestroyHash(hash);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // BCrypt keeps the hash object's memory itself.
    void init() {
        if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
            panic("SHA-256 init failed");
        }
    }
};

Sha256State::Sha256State() : impl_(std::make_unique<Impl>()) {}
Sha256State::~Sha256State() = default;
Sha256State::Sha256State(Sha256State&&) noexcept = default;
Sha256State& Sha256State::operator=(Sha256State&&) noexcept = default;

void Sha256State::update(std::span<const std::byte> bytes) {
    if (!impl_) panic("SHA-256 state used after move");
    while (!bytes.empty()) {
        // BCryptHashData takes a 32-bit length.
        const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
        auto* data = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
        if (!BCRYPT_SUCCESS(BCryptHashData(impl_->hash, data, static_cast<ULONG>(n), 0))) panic("SHA-256 update failed");
        bytes = bytes.subspan(n);
    }
}

Sha256Digest Sha256State::finish() {
    if (!impl_) panic("SHA-256 state used after move");
    Sha256Digest out{};
    if (!BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0))) {
        panic("SHA-256 final failed");
    }
    // A finished hash object cannot take more data: the state starts over with a new one.
    BCryptDestroyHash(impl_->hash);
    impl_->hash = nullptr;
    impl_->init();
    return out;
}

}  // namespace dovra::platform::crypto
