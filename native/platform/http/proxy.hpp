#pragma once
// Which proxy a request goes through. The environment's proxy variables come first, as curl reads
// them; without one for the request's scheme, the user's system proxy setting applies where the
// system has one (Windows: the per-user setting that WinHttpGetIEProxyConfigForCurrentUser reads).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::platform::http {

// The user's static proxy setting as the system keeps it.
struct SystemProxyConfig {
    // "host:port" for every scheme, or per scheme "http=host:port;https=host:port" (separated by
    // ';' or white space); empty for none.
    std::string proxy;
    // Hosts reached directly, separated by ';' or white space: names, "*.domain", "<local>".
    std::string bypass;
};

// A proxy for curl: the proxy URL, and the hosts that bypass it in curl's form (comma-separated).
struct ProxySetting {
    std::string url;
    std::string no_proxy;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The system proxy for a request of `scheme` ("http" or "https") to `host`; none when the
// environment names a proxy for it (curl then takes that one), the system setting has none for that
// scheme, or the bypass list's "<local>" sends the host (a name without a dot) direct.
std::optional<ProxySetting> choose_proxy(std::string_view scheme, std::string_view host, const EnvLookup& env,
                                         const std::optional<SystemProxyConfig>& system);

// The process's environment, as curl reads it.
std::optional<std::string> process_env(const char* name);

namespace detail {
// Backend: the user's system proxy setting, none where the system has none or it cannot be read.
std::optional<SystemProxyConfig> read_system_proxy();
}  // namespace detail

// Where clients take the system setting from when they are built; tests put a fixed one in its
// place. An empty function restores the system's.
void set_system_proxy_source(std::function<std::optional<SystemProxyConfig>()> source);
std::optional<SystemProxyConfig> system_proxy();

}  // namespace dovra::platform::http
