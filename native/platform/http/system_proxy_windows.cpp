#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winhttp.h>

#include "http/proxy.hpp"
#include "os/windows/wide.hpp"

namespace dovra::platform::http::detail {

namespace {

std::string take(LPWSTR text) {
    if (!text) return {};
    std::string out = os::win::wide_to_utf8(text);
    GlobalFree(text);
    return out;
}

}  // namespace

// The user's static proxy. Automatic configuration (detection, a script URL) is not followed.
std::optional<SystemProxyConfig> read_system_proxy() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return std::nullopt;
    SystemProxyConfig config;
    config.proxy = take(ie.lpszProxy);
    config.bypass = take(ie.lpszProxyBypass);
    (void)take(ie.lpszAutoConfigUrl);
    if (config.proxy.empty()) return std::nullopt;
    return config;
}

}  // namespace dovra::platform::http::detail
