/*
 * Scales every network time limit by one process-wide atomic factor before setting the limit on a
 * new HTTP client.
 */
#include "updater/timeouts.hpp"

#include <atomic>

namespace dovra::updater {
namespace {
std::atomic<double> g_scale{1.0};

platform::http::Duration scaled(std::chrono::seconds d) {
    const double ms = std::chrono::duration<double, std::milli>(d).count() * g_scale.load();
    // Anything under one millisecond becomes 1, so the limit is never zero: 10 s at a factor of
    // 0.00005 gives 0.5 ms, which becomes 1.
    return platform::http::Duration(ms < 1.0 ? 1 : static_cast<long long>(ms));
}
}  // namespace

void set_network_timeout_scale(double scale) { g_scale.store(scale); }
double network_timeout_scale() { return g_scale.load(); }

Result<platform::http::HttpClient, HttpError> build_http_client(std::chrono::seconds connect, std::chrono::seconds read) {
    auto builder = platform::http::http_client_builder();
    builder.connect_timeout(scaled(connect)).read_timeout(scaled(read));
    return platform::http::http_client_build(std::move(builder));
}

}  // namespace dovra::updater
