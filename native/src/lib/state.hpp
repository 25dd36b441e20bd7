#pragma once
// The process-wide state the shell keeps for the commands: the last manifest a check fetched, and
// the flag that lets one download task run at a time.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "manifest/records.hpp"
#include "updater/task.hpp"

namespace dovra::lib {

// The manifest of the latest successful check, until a download takes it. The lock is held for
// one swap or take at a time and never across anything that can fail or wait.
class CachedManifest {
public:
    CachedManifest() = default;
    // Only for handing a new, unshared cache to the shell's state registry.
    CachedManifest(CachedManifest&& other) noexcept : manifest_(std::move(other.manifest_)) {}
    CachedManifest& operator=(CachedManifest&&) = delete;

    // Replaces what the cache held.
    void store(manifest::Manifest m);
    // Takes the content out, leaving the cache empty.
    std::optional<manifest::Manifest> take();
    // A copy of the content, for tests and diagnostics.
    std::optional<manifest::Manifest> peek() const;

private:
    mutable std::mutex mutex_;
    std::optional<manifest::Manifest> manifest_;
};

class DownloadGateGuard;

// Set while a download task exists. Only try_acquire() sets it and only its guard clears it.
class DownloadGate {
public:
    DownloadGate() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    // Sets the flag from false to true in one atomic step and hands out the guard that will clear
    // it; none when the flag was already set.
    std::unique_ptr<DownloadGateGuard> try_acquire() const;
    bool is_set() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The download task's share of the gate: destroying it clears the flag, however the task ends.
class DownloadGateGuard final : public updater::TaskGuard {
public:
    ~DownloadGateGuard() override { flag_->store(false); }
    DownloadGateGuard(const DownloadGateGuard&) = delete;
    DownloadGateGuard& operator=(const DownloadGateGuard&) = delete;

private:
    friend class DownloadGate;
    explicit DownloadGateGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace dovra::lib
