#pragma once
// Progress reports of an install and the callback that lets at most one of them through to the
// page per PROGRESS_MIN_INTERVAL.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "updater/events.hpp"

namespace dovra::updater {

enum class ProgressPhase : std::uint8_t {
    verifying,    // a file already on disk is hashed
    downloading,  // bytes of a file are received
};

std::string_view phase_text(ProgressPhase phase);  // "verifying" or "downloading"

struct DownloadProgress {
    ProgressPhase phase = ProgressPhase::verifying;
    std::uint8_t percent = 0;
    std::string file;  // the manifest's path
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;

    bool operator==(const DownloadProgress&) const = default;
};

// 0 when the total is 0, else min(100, floor(done * 100 / total)), exact for any 64-bit values.
std::uint8_t progress_percent(std::uint64_t bytes_done, std::uint64_t bytes_total);

DownloadProgress make_progress(ProgressPhase phase, std::string file, std::uint64_t bytes_done,
                               std::uint64_t bytes_total);

// {"phase":"downloading","percent":42,"file":"Game/a.pak","bytes_done":1,"bytes_total":2}
std::string serialize_download_progress(const DownloadProgress& progress);

inline constexpr std::chrono::milliseconds PROGRESS_MIN_INTERVAL{100};

// How the install code hands its reports on.
using ProgressCallback = std::function<void(DownloadProgress)>;

// One per download run. Shared by reference between the threads that run the task.
class ProgressEmitter {
public:
    // The clock must outlive the emitter; the default is the process's steady clock.
    explicit ProgressEmitter(std::shared_ptr<EventSink> app,
                             const platform::runtime::Clock& clock = platform::runtime::system_clock())
        : app_(std::move(app)), clock_(&clock) {}

    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    void operator()(DownloadProgress report) const;

private:
    friend void emit_progress_throttled(const ProgressEmitter& emitter, DownloadProgress report);

    mutable std::mutex mutex_;
    mutable std::optional<platform::runtime::MonotonicInstant> last_emit_;
    std::shared_ptr<EventSink> app_;
    const platform::runtime::Clock* clock_;
};

// Emits "download:progress" unless the last emitted report is less than PROGRESS_MIN_INTERVAL
// old; a dropped report is gone. The test and the emit are one step under the emitter's lock, so
// reports leave in order and never two at once.
void emit_progress_throttled(const ProgressEmitter& emitter, DownloadProgress report);

}  // namespace dovra::updater
