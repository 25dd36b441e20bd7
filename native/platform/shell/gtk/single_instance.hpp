#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/instance_message.hpp"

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

// First: `guard` holds the lock and a listening socket. Second: `message` was handed to the first.
InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message, InstanceGuard& guard,
                                 std::string& error);
using shell::parse_instance_message;

}  // namespace dovra::platform::shell::gtk
