// The managed state: the cached manifest's replace and take, and the download gate's one holder.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/state.hpp"

namespace dovra::lib_test {
namespace {

// version and base_version both take the given text, so manifests built from different versions
// compare unequal.
manifest::Manifest manifest_of(std::string version) {
    manifest::Manifest m;
    m.version = version;
    m.base_version = version;
    m.patch.from_base = "none";
    return m;
}

// store overwrites instead of queueing. After two stores, peek shows the second without removing
// it, and take hands it out and leaves the cache empty.
TEST(CachedManifest, StoreReplacesAndTakeEmpties) {
    lib::CachedManifest cache;
    EXPECT_EQ(cache.take(), std::nullopt);
    cache.store(manifest_of("1.0.0"));
    cache.store(manifest_of("1.1.0"));
    EXPECT_EQ(cache.peek(), manifest_of("1.1.0"));
    EXPECT_EQ(cache.take(), manifest_of("1.1.0"));
    EXPECT_EQ(cache.take(), std::nullopt);
}

TEST(DownloadGate, OneGuardAtATimeAndItsEndFreesTheGate) {
    lib::DownloadGate gate;
    EXPECT_FALSE(gate.is_set());
    auto guard = gate.try_acquire();
    ASSERT_NE(guard, nullptr);
    EXPECT_TRUE(gate.is_set());
    EXPECT_EQ(gate.try_acquire(), nullptr);
    EXPECT_TRUE(gate.is_set());  // a refused attempt leaves it set

    // The task holds it as its generic guard; destroying that clears the flag.
    std::unique_ptr<updater::TaskGuard> owned = std::move(guard);
    owned.reset();
    EXPECT_FALSE(gate.is_set());
    EXPECT_NE(gate.try_acquire(), nullptr);
}

// Each of the 50 rounds starts eight threads that spin until go and then all try together. The
// guards stay in held until the joins, so an early winner cannot free the gate and let a second
// thread through.
TEST(DownloadGate, OverlappingAttemptsLetExactlyOneThrough) {
    for (int round = 0; round < 50; ++round) {
        lib::DownloadGate gate;
        std::atomic<bool> go{false};
        std::atomic<int> winners{0};
        std::vector<std::unique_ptr<lib::DownloadGateGuard>> held(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < held.size(); ++i) {
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                held[i] = gate.try_acquire();
                if (held[i]) ++winners;
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace dovra::lib_test
