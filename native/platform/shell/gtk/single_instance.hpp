#pragma once
#include <string>
#include <string_view>

#include "shell/engine.hpp"

namespace dovra::platform::shell::gtk {

struct InstanceGuard {
    int lock_fd = -1;
    int listen_fd = -1;
    InstanceGuard() = default;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    ~InstanceGuard();
};

// First: `guard` holds the lock and a listening socket, or nothing when no folder allowed them (the
// reason is in `error` and on stderr; the copy runs without the guard). Second: `message` was
// handed to the first. This backend never answers failed.
InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message, InstanceGuard& guard,
                                 std::string& error);

}  // namespace dovra::platform::shell::gtk
