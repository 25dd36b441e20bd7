#pragma once
// The engine's network time limits, with one process-wide factor that tests and the tool's
// demonstrations may lower (as the runtime's sleep scale lowers pauses).

#include <chrono>

#include "http/http.hpp"

namespace dovra::updater {

inline constexpr std::chrono::seconds MANIFEST_CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds MANIFEST_READ_TIMEOUT{15};
inline constexpr std::chrono::seconds DOWNLOAD_CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds DOWNLOAD_READ_TIMEOUT{60};

void set_network_timeout_scale(double scale);
double network_timeout_scale();

// A client with the two limits set, scaled, and nothing else.
Result<platform::http::HttpClient, HttpError> build_http_client(std::chrono::seconds connect, std::chrono::seconds read);

}  // namespace dovra::updater
