#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra::platform::shell::gtk {

struct InstanceGuard {
    int lock_fd = -1;
    int listen_fd = -1;
    InstanceGuard() = default;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    ~InstanceGuard();
};

enum class InstanceOutcome { first, second, failed };

// First: `guard` holds the lock and a listening socket, or nothing when no folder allowed them (the
// reason is in `error` and on stderr; the copy runs without the guard). Second: `message` was
// handed to the first. This backend never answers failed.
InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message, InstanceGuard& guard,
                                 std::string& error);
// "cwd|arg|arg" into the arguments and the working directory.
std::pair<std::vector<std::string>, std::string> parse_instance_message(std::string_view text);

}  // namespace dovra::platform::shell::gtk
