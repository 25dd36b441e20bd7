// SHA-256 through libcrypto's EVP interface, which picks the CPU's SHA instructions.
#include <openssl/evp.h>

#include "crypto/sha256.hpp"
#include "error/panic.hpp"

namespace dovra::platform::crypto {
namespace {

// The algorithm is looked up once per process through a function-local static, which the language
// initializes once even with concurrent callers; a missing algorithm panics instead of yielding
// null.
const EVP_MD* sha256_md() {
    // Fetched once: an implicit fetch on every init would cost a provider look-up per state.
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!m) panic("libcrypto provides no SHA-256");
        return m;
    }();
    return md;
}

}  // namespace

struct Sha256State::Impl {
    EVP_MD_CTX* ctx = nullptr;

    // A new state is initialized at once, so update can take data without a separate start call.
    Impl() : ctx(EVP_MD_CTX_new()) {
        if (!ctx) panic("out of memory for a SHA-256 state");
        init();
    }
    ~Impl() { EVP_MD_CTX_free(ctx); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void init() {
        if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) panic("SHA-256 init failed");
    }
};

Sha256State::Sha256State() : impl_(std::make_unique<Impl>()) {}
Sha256State::~Sha256State() = default;
Sha256State::Sha256State(Sha256State&&) noexcept = default;
Sha256State& Sha256State::operator=(Sha256State&&) noexcept = default;

// A moved-from state has no Impl and panics here; an empty span returns before the context is
// touched.
void Sha256State::update(std::span<const std::byte> bytes) {
    if (!impl_) panic("SHA-256 state used after move");
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) panic("SHA-256 update failed");
}

Sha256Digest Sha256State::finish() {
    if (!impl_) panic("SHA-256 state used after move");
    Sha256Digest out{};
    unsigned int len = 0;
    // This also fails when libcrypto reports a digest length other than the 32 bytes of the array.
    if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) panic("SHA-256 final failed");
    // Re-initializing the same context keeps the header's promise: after finish the state starts
    // over empty and can take new data.
    impl_->init();
    return out;
}

}  // namespace dovra::platform::crypto
