#include "updater/progress.hpp"

#include <algorithm>

namespace dovra::updater {

namespace runtime = platform::runtime;

namespace {

__extension__ typedef unsigned __int128 u128;

// JSON string with the standard escapes: quote, backslash and the control characters.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string_view phase_text(ProgressPhase phase) {
    return phase == ProgressPhase::downloading ? "downloading" : "verifying";
}

std::uint8_t progress_percent(std::uint64_t bytes_done, std::uint64_t bytes_total) {
    if (bytes_total == 0) return 0;
    const u128 percent = u128{bytes_done} * 100 / bytes_total;
    return static_cast<std::uint8_t>(std::min<u128>(percent, 100));
}

DownloadProgress make_progress(ProgressPhase phase, std::string file, std::uint64_t bytes_done,
                               std::uint64_t bytes_total) {
    return DownloadProgress{phase, progress_percent(bytes_done, bytes_total), std::move(file), bytes_done,
                            bytes_total};
}

std::string serialize_download_progress(const DownloadProgress& p) {
    std::string out;
    out.reserve(96 + p.file.size());
    out += "{\"phase\":";
    append_json_string(out, phase_text(p.phase));
    out += ",\"percent\":";
    out += std::to_string(unsigned{p.percent});
    out += ",\"file\":";
    append_json_string(out, p.file);
    out += ",\"bytes_done\":";
    out += std::to_string(p.bytes_done);
    out += ",\"bytes_total\":";
    out += std::to_string(p.bytes_total);
    out += '}';
    return out;
}

void ProgressEmitter::operator()(DownloadProgress report) const { emit_progress_throttled(*this, std::move(report)); }

void emit_progress_throttled(const ProgressEmitter& emitter, DownloadProgress report) {
    std::lock_guard lock(emitter.mutex_);
    const auto now = runtime::instant_now(*emitter.clock_);
    if (emitter.last_emit_ && now - *emitter.last_emit_ < PROGRESS_MIN_INTERVAL) return;
    emitter.last_emit_ = now;
    if (emitter.app_) emitter.app_->emit(EVENT_DOWNLOAD_PROGRESS, serialize_download_progress(report));
}

}  // namespace dovra::updater
