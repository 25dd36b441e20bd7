#pragma once
// A latch and a barrier on a mutex and a condition variable. The standard library's (std::latch,
// std::barrier) hang in their hand-offs with MinGW's libstdc++ under Wine; these work everywhere.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace dovra::test {

class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    void count_down() {
        std::lock_guard lock(mutex_);
        if (count_ > 0 && --count_ == 0) changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::ptrdiff_t count_;
};

class Barrier {
public:
    explicit Barrier(std::ptrdiff_t parties) : parties_(parties), waiting_(parties) {}
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        const std::size_t phase = phase_;
        if (--waiting_ == 0) {
            waiting_ = parties_;
            ++phase_;
            changed_.notify_all();
            return;
        }
        changed_.wait(lock, [&] { return phase_ != phase; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::ptrdiff_t parties_;
    std::ptrdiff_t waiting_;
    std::size_t phase_ = 0;
};

}  // namespace dovra::test
