#include <gtest/gtest.h>

#include <ostream>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "updater/progress.hpp"

namespace dovra::updater {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Clock;
using platform::runtime::ManualClock;
using platform::runtime::MonotonicInstant;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ProgressPercent, ExactForAllSizes) {
    struct Case {
        std::uint64_t done, total;
        unsigned percent;
    };
    const std::vector<Case> cases = {
        {0, 0, 0},
        {5, 0, 0},
        {0, 10, 0},
        {1, 3, 33},
        {2, 3, 66},
        {99, 100, 99},
        {100, 100, 100},
        {150, 100, 100},
        {kMax, kMax, 100},            // done * 100 does not fit in 64 bits
        {kMax - 1, kMax, 99},
        {kMax / 2, kMax, 49},
        {kMax / 100 + 1, kMax, 1},
        {std::uint64_t{1} << 62, std::uint64_t{1} << 63, 50},
        {kMax, 1, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unsigned{progress_percent(c.done, c.total)}, c.percent) << c.done << " of " << c.total;
        EXPECT_EQ(unsigned{make_progress(ProgressPhase::downloading, "f", c.done, c.total).percent}, c.percent);
    }
}

TEST(SerializeDownloadProgress, CompactObjectInFieldOrder) {
    EXPECT_EQ(serialize_download_progress(make_progress(ProgressPhase::downloading, "Game/Content/Paks/pak01.pak", 1234, 5678)),
              R"({"phase":"downloading","percent":21,"file":"Game/Content/Paks/pak01.pak","bytes_done":1234,"bytes_total":5678})");
    EXPECT_EQ(serialize_download_progress(make_progress(ProgressPhase::verifying, "", 0, 0)),
              R"({"phase":"verifying","percent":0,"file":"","bytes_done":0,"bytes_total":0})");
    EXPECT_EQ(serialize_download_progress(make_progress(ProgressPhase::verifying, "a", kMax, kMax)),
              R"({"phase":"verifying","percent":100,"file":"a","bytes_done":18446744073709551615,"bytes_total":18446744073709551615})");
}

TEST(SerializeDownloadProgress, StandardEscapes) {
    const std::string file = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xC3\xA9");
    EXPECT_EQ(serialize_download_progress(make_progress(ProgressPhase::downloading, file, 1, 2)),
              "{\"phase\":\"downloading\",\"percent\":50,\"file\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f "
              "caf\xC3\xA9\",\"bytes_done\":1,\"bytes_total\":2}");
}

class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

struct ThrottleCase {
    const char* name;
    std::vector<std::chrono::nanoseconds> at;  // since the start of the run
    std::vector<std::size_t> emitted;          // indices into `at`
};

void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.name; }

class Throttle : public testing::TestWithParam<ThrottleCase> {};

TEST_P(Throttle, AtMostOneReportPerInterval) {
    const auto& c = GetParam();
    ManualClock clock(MonotonicInstant{} + 1h);
    auto sink = std::make_shared<RecordingSink>();
    ProgressEmitter emitter(sink, clock);
    std::vector<std::string> payloads;
    auto now = std::chrono::nanoseconds::zero();
    for (std::size_t i = 0; i < c.at.size(); ++i) {
        clock.advance(c.at[i] - now);
        now = c.at[i];
        auto report = make_progress(ProgressPhase::downloading, "Game/a.pak", i * 10, c.at.size() * 10);
        payloads.push_back(serialize_download_progress(report));
        emit_progress_throttled(emitter, std::move(report));
    }
    // Nothing dropped comes out later.
    clock.advance(10s);

    const auto events = sink->events();
    ASSERT_EQ(events.size(), c.emitted.size());
    for (std::size_t k = 0; k < c.emitted.size(); ++k) {
        EXPECT_EQ(events[k].first, "download:progress");
        EXPECT_EQ(events[k].second, payloads[c.emitted[k]]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Throttle,
    testing::Values(ThrottleCase{"FirstAndAfterInterval", {0ms, 50ms, 120ms, 150ms}, {0, 2}},
                    ThrottleCase{"ExactlyTheIntervalIsEmitted", {0ms, 100ms, 200ms}, {0, 1, 2}},
                    ThrottleCase{"JustUnderTheIntervalIsDropped", {0ms, 99'999'999ns, 100ms}, {0, 2}},
                    ThrottleCase{"IntervalCountsFromTheLastEmitted", {0ms, 90ms, 180ms, 199ms, 200ms}, {0, 2}},
                    ThrottleCase{"LastReportSoonAfterIsDropped", {0ms, 100ms, 130ms}, {0, 1}},
                    ThrottleCase{"SameInstant", {5ms, 5ms, 5ms}, {0}},
                    ThrottleCase{"FirstIsAlwaysEmitted", {7s}, {0}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(Throttle, CallableFormGoesThroughTheSameEmitter) {
    ManualClock clock;
    auto sink = std::make_shared<RecordingSink>();
    ProgressEmitter emitter(sink, clock);
    const ProgressCallback callback = [&emitter](DownloadProgress p) { emitter(std::move(p)); };
    callback(make_progress(ProgressPhase::verifying, "a", 0, 1));
    callback(make_progress(ProgressPhase::verifying, "a", 1, 1));
    clock.advance(PROGRESS_MIN_INTERVAL);
    callback(make_progress(ProgressPhase::downloading, "b", 1, 1));
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].second.find("\"verifying\""), std::string::npos);
    EXPECT_NE(events[1].second.find("\"file\":\"b\""), std::string::npos);
}

// Moves on by a whole interval at every reading, so no report is dropped for its timing.
class SteppingClock : public Clock {
public:
    MonotonicInstant now() const override {
        return MonotonicInstant{} + ticks_.fetch_add(1, std::memory_order_relaxed) * PROGRESS_MIN_INTERVAL;
    }

private:
    mutable std::atomic<std::int64_t> ticks_{1};
};

// Notices a second caller arriving while one is inside emit().
class OverlapSink : public EventSink {
public:
    void emit(std::string_view, std::string payload_json) override {
        if (inside_.fetch_add(1) != 0) overlapped_ = true;
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        payloads_.push_back(std::move(payload_json));  // unguarded on purpose: the emitter serialises
        inside_.fetch_sub(1);
    }
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
    std::vector<std::string> payloads_;
};

TEST(Throttle, TwoThreadsNeverEmitAtOnceAndEachKeepsItsOrder) {
    constexpr std::uint64_t kReports = 2000;
    SteppingClock clock;
    auto sink = std::make_shared<OverlapSink>();
    ProgressEmitter emitter(sink, clock);
    auto run = [&](const std::string& file) {
        for (std::uint64_t i = 0; i < kReports; ++i) {
            emit_progress_throttled(emitter, make_progress(ProgressPhase::downloading, file, i, kReports));
        }
    };
    std::thread a(run, "a");
    std::thread b(run, "b");
    a.join();
    b.join();

    EXPECT_FALSE(sink->overlapped_.load());
    ASSERT_EQ(sink->payloads_.size(), 2 * kReports);
    std::uint64_t next_a = 0, next_b = 0;
    for (const auto& p : sink->payloads_) {
        const bool is_a = p.find("\"file\":\"a\"") != std::string::npos;
        std::uint64_t& next = is_a ? next_a : next_b;
        ASSERT_EQ(p, serialize_download_progress(make_progress(ProgressPhase::downloading, is_a ? "a" : "b", next,
                                                                kReports)));
        ++next;
    }
    EXPECT_EQ(next_a, kReports);
    EXPECT_EQ(next_b, kReports);
}

}  // namespace
}  // namespace dovra::updater
