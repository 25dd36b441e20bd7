#pragma once
// Monotonic time behind an interface, so that code which measures intervals can be driven by a
// manual clock in tests instead of by sleeping.

#include <atomic>
#include <chrono>

namespace dovra::platform::runtime {

using MonotonicInstant = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonotonicInstant now() const = 0;
};

class SteadyClock final : public Clock {
public:
    MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
};

// The process's steady clock; lives for the whole process.
inline const Clock& system_clock() {
    static const SteadyClock clock;
    return clock;
}

// Time that moves only when told to. Safe to read and advance from several threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(MonotonicInstant start = MonotonicInstant{}) : ticks_(start.time_since_epoch().count()) {}

    MonotonicInstant now() const override {
        return MonotonicInstant(MonotonicInstant::duration(ticks_.load(std::memory_order_acquire)));
    }
    void advance(MonotonicInstant::duration by) { ticks_.fetch_add(by.count(), std::memory_order_acq_rel); }

private:
    std::atomic<MonotonicInstant::rep> ticks_;
};

inline MonotonicInstant instant_now(const Clock& clock) { return clock.now(); }

// Time since `earlier`; zero when `earlier` lies in the future.
inline std::chrono::nanoseconds instant_elapsed(const Clock& clock, MonotonicInstant earlier) {
    const auto d = clock.now() - earlier;
    if (d < MonotonicInstant::duration::zero()) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace dovra::platform::runtime
