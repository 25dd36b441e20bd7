#pragma once
// What the engine and command tests share: a manifest's JSON text for the test server, and an
// event sink that records the download task's events in order.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/records.hpp"
#include "updater/events.hpp"

namespace dovra::test_support {

// The JSON forms of a manifest and of one of its files; the texts used need no escapes.
inline std::string manifest_file_json(const manifest::ManifestFile& f) {
    return "{\"path\":\"" + f.path + "\",\"sha256\":\"" + f.sha256 + "\",\"size_bytes\":" + std::to_string(f.size_bytes) +
           "}";
}

inline std::string manifest_json(const manifest::Manifest& m) {
    auto list = [](const std::vector<manifest::ManifestFile>& files) {
        std::string out = "[";
        for (std::size_t i = 0; i < files.size(); ++i) out += (i ? "," : "") + manifest_file_json(files[i]);
        return out + "]";
    };
    return "{\"version\":\"" + m.version + "\",\"base_version\":\"" + m.base_version + "\",\"base\":{\"files\":" +
           list(m.base.files) + "},\"patch\":{\"from_base\":\"" + m.patch.from_base + "\",\"files\":" +
           list(m.patch.files) + "}}";
}

struct Event {
    std::string name;
    std::string payload;
};

// Thread-safe: the task emits from its own threads while the test reads.
class RecordingSink final : public updater::EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        {
            std::lock_guard lock(m_);
            events_.push_back({std::string(event), std::move(payload_json)});
        }
        cv_.notify_all();
    }
    std::vector<Event> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return events_.size();
    }
    // Waits for download:complete or download:error; false when none came in time.
    bool wait_final(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return final_locked() != nullptr; });
    }
    std::optional<Event> final_event() const {
        std::lock_guard lock(m_);
        const Event* e = final_locked();
        return e ? std::optional<Event>(*e) : std::nullopt;
    }

private:
    const Event* final_locked() const {
        for (const auto& e : events_) {
            if (e.name == updater::EVENT_DOWNLOAD_COMPLETE || e.name == updater::EVENT_DOWNLOAD_ERROR) return &e;
        }
        return nullptr;
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

}  // namespace dovra::test_support
