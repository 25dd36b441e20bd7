#include "http/proxy.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "error/ascii.hpp"

namespace dovra::platform::http {

namespace {

std::vector<std::string_view> split_list(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < s.size()) {
        const std::size_t end = s.find_first_of("; \t\r\n", at);
        const std::string_view item = s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!item.empty()) out.push_back(item);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return out;
}

bool set(const EnvLookup& env, const char* name) {
    auto value = env(name);
    return value && !value->empty();
}

// curl's variables for a scheme: "http_proxy" only in lower case (a CGI program's HTTP_PROXY is a
// request header), the others in either case.
bool env_names_proxy(std::string_view scheme, const EnvLookup& env) {
    if (scheme == "http" && set(env, "http_proxy")) return true;
    if (scheme == "https" && (set(env, "https_proxy") || set(env, "HTTPS_PROXY"))) return true;
    return set(env, "all_proxy") || set(env, "ALL_PROXY");
}

// The entry of the system setting for a scheme: "scheme=host:port", else an entry without a scheme.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view setting) {
    std::optional<std::string> any;
    for (auto item : split_list(setting)) {
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (!any) any = std::string(item);
            continue;
        }
        if (ascii_equal_ignoring_case(item.substr(0, eq), scheme) && eq + 1 < item.size()) {
            return std::string(item.substr(eq + 1));
        }
    }
    return any;
}

// "<local>": host names without a dot go direct. curl's no-proxy list has no rule for that (it
// matches names and domains), so the choice is made here for each request's host.
bool bypassed_as_local(std::string_view host, std::string_view bypass) {
    if (host.empty() || host.find('.') != std::string_view::npos) return false;
    for (auto item : split_list(bypass)) {
        if (ascii_equal_ignoring_case(item, "<local>")) return true;
    }
    return false;
}

// The bypass list in curl's form: "*.example.com" becomes "example.com" (curl matches a domain
// with its subdomains). Other patterns ("10.*", "<local>", which choose_proxy applies itself)
// have no curl form.
std::string no_proxy_list(std::string_view bypass) {
    std::string out;
    for (auto item : split_list(bypass)) {
        if (item.starts_with("*.")) item.remove_prefix(2);
        if (item.empty() || item.find_first_of("*<>") != std::string_view::npos) continue;
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

std::mutex source_mutex;
std::function<std::optional<SystemProxyConfig>()> source;

}  // namespace

std::optional<ProxySetting> choose_proxy(std::string_view scheme, std::string_view host, const EnvLookup& env,
                                         const std::optional<SystemProxyConfig>& system) {
    if (env_names_proxy(scheme, env) || !system) return std::nullopt;
    if (bypassed_as_local(host, system->bypass)) return std::nullopt;
    auto proxy = proxy_for(scheme, system->proxy);
    if (!proxy) return std::nullopt;
    // The system setting names a host and port; the proxy itself is spoken to in plain HTTP.
    if (proxy->find("://") == std::string::npos) *proxy = "http://" + *proxy;
    return ProxySetting{std::move(*proxy), no_proxy_list(system->bypass)};
}

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

void set_system_proxy_source(std::function<std::optional<SystemProxyConfig>()> fn) {
    std::lock_guard lock(source_mutex);
    source = std::move(fn);
}

std::optional<SystemProxyConfig> system_proxy() {
    std::function<std::optional<SystemProxyConfig>()> fn;
    {
        std::lock_guard lock(source_mutex);
        fn = source;
    }
    return fn ? fn() : detail::read_system_proxy();
}

}  // namespace dovra::platform::http
