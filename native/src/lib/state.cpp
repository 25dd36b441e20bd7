/*
 * The manifest cache is a mutex-guarded optional that is swapped in and taken out. The download
 * gate is a shared atomic flag claimed by compare-and-exchange.
 */
#include "lib/state.hpp"

#include <utility>

namespace dovra::lib {

void CachedManifest::store(manifest::Manifest m) {
    std::optional<manifest::Manifest> old;
    {
        std::lock_guard lock(mutex_);
        // The old value goes into a local whose destructor runs after the lock is released at the
        // closing brace.
        old = std::exchange(manifest_, std::move(m));
    }
    // The previous manifest is freed outside the lock.
}

std::optional<manifest::Manifest> CachedManifest::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(manifest_, std::nullopt);
}

std::optional<manifest::Manifest> CachedManifest::peek() const {
    std::lock_guard lock(mutex_);
    return manifest_;
}

std::unique_ptr<DownloadGateGuard> DownloadGate::try_acquire() const {
    bool expected = false;
    // The exchange fails once another caller has set the flag, so concurrent tries yield exactly
    // one guard.
    if (!flag_->compare_exchange_strong(expected, true)) return nullptr;
    return std::unique_ptr<DownloadGateGuard>(new DownloadGateGuard(flag_));
}

}  // namespace dovra::lib
