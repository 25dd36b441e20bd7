#pragma once
// Setting and clearing environment variables for a test, the same call on every system. On
// Windows the C runtime's copy and the process's own block both change, so code that reads
// either sees the value.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace dovra::test {

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
    // An empty value removes the variable there.
    ::_putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

}  // namespace dovra::test

namespace dovra::test {

// The variables libcurl takes proxies from; a proxy set on the machine must not divert the tests.
inline void clear_proxy_variables() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        unset_env(name);
    }
}

// A new, empty folder under the system's temporary folder, its name starting with `prefix`.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
    std::random_device random;
    for (;;) {
        const auto dir = std::filesystem::temp_directory_path() /
                         (std::string(prefix) + std::to_string(random()) + "-" + std::to_string(random()));
        if (std::filesystem::create_directory(dir)) return dir;
    }
}

}  // namespace dovra::test
