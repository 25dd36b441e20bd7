#pragma once
// Where the engine's events go: the window shell implements this and forwards each event to the page.

#include <memory>
#include <string>
#include <string_view>

namespace dovra::updater {

inline constexpr std::string_view EVENT_DOWNLOAD_PROGRESS = "download:progress";
inline constexpr std::string_view EVENT_DOWNLOAD_COMPLETE = "download:complete";
inline constexpr std::string_view EVENT_DOWNLOAD_ERROR = "download:error";

class EventSink {
public:
    virtual ~EventSink() = default;
    // payload_json is JSON text: an object, null, or a JSON string. Sending is best effort: a
    // failure to deliver is the sink's to swallow.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace dovra::updater
