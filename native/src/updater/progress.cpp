/*
 * Turns byte counts into progress reports, writes them as the JSON payload of the progress event,
 * and passes them to the page through a ProgressEmitter. The emitter's call operator and
 * emit_progress_throttled share one mutex, the instant of the last emit and the clock, so every
 * report from any thread goes through the same interval test.
 */
#include "updater/progress.hpp"

#include <algorithm>

#include "json/writer.hpp"

namespace dovra::updater {

namespace runtime = platform::runtime;

namespace {

// The product done * 100 can exceed 64 bits (done = 2^62 already does), so it is formed in 128
// bits and stays exact.
__extension__ typedef unsigned __int128 u128;

}  // namespace

std::string_view phase_text(ProgressPhase phase) {
    return phase == ProgressPhase::downloading ? "downloading" : "verifying";
}

std::uint8_t progress_percent(std::uint64_t bytes_done, std::uint64_t bytes_total) {
    // A zero total gives 0 rather than dividing by zero.
    if (bytes_total == 0) return 0;
    const u128 percent = u128{bytes_done} * 100 / bytes_total;
    // Done above total is clamped: done 3, total 2 gives 150, then 100.
    return static_cast<std::uint8_t>(std::min<u128>(percent, 100));
}

DownloadProgress make_progress(ProgressPhase phase, std::string file, std::uint64_t bytes_done,
                               std::uint64_t bytes_total) {
    return DownloadProgress{phase, progress_percent(bytes_done, bytes_total), std::move(file), bytes_done,
                            bytes_total};
}

std::string serialize_download_progress(const DownloadProgress& p) {
    platform::json::Writer w(false);
    w.reserve(96 + p.file.size());
    w.begin_object()
        .field("phase", phase_text(p.phase))
        .field("percent", std::uint32_t{p.percent})
        .field("file", p.file)
        .field("bytes_done", p.bytes_done)
        .field("bytes_total", p.bytes_total)
        .end_object();
    return std::move(w).take();
}

void ProgressEmitter::operator()(DownloadProgress report) const { emit_progress_throttled(*this, std::move(report)); }

void emit_progress_throttled(const ProgressEmitter& emitter, DownloadProgress report) {
    std::lock_guard lock(emitter.mutex_);
    const auto now = runtime::instant_now(*emitter.clock_);
    // The first report always passes, because no instant has been recorded yet.
    if (emitter.last_emit_ && now - *emitter.last_emit_ < PROGRESS_MIN_INTERVAL) return;
    emitter.last_emit_ = now;
    // The instant is recorded even when no sink is set, so the interval counts either way.
    if (emitter.app_) emitter.app_->emit(EVENT_DOWNLOAD_PROGRESS, serialize_download_progress(report));
}

}  // namespace dovra::updater
