#pragma once
// The texts sent to the service: one event as JSON, and the envelope that carries it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::platform::tracker {

enum class TrackerLevel { debug, info, warning, error, fatal };

std::string_view level_text(TrackerLevel level);

struct EventFields {
    std::string event_id;  // 32 lower-case hexadecimal digits
    std::chrono::system_clock::time_point timestamp;
    TrackerLevel level = TrackerLevel::error;
    std::string_view message;
    std::string_view release;      // left out when empty
    std::string_view environment;  // left out when empty
    std::optional<std::string> user_id;
    std::vector<std::string> fingerprint;  // left out when empty
};

// A random event id.
std::string new_event_id();
// RFC 3339 in UTC with microseconds: "2024-05-01T12:34:56.123456Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

std::string event_json(const EventFields& event);
// Envelope header line, item header line, the event, each ending in a line feed.
std::string envelope_text(std::string_view event_id, std::string_view dsn, std::chrono::system_clock::time_point sent_at,
                          std::string_view event_json);

}  // namespace dovra::platform::tracker
