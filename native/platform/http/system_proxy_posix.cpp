#include "http/proxy.hpp"

namespace dovra::platform::http::detail {

// Proxies come from the environment alone here.
std::optional<SystemProxyConfig> read_system_proxy() { return std::nullopt; }

}  // namespace dovra::platform::http::detail
