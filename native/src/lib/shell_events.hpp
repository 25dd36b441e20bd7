#pragma once
// Lets the download task's events reach the page: an EventSink over the shell's application
// handle. emit_event may be called from any thread; the shell hands each event to the main thread
// and delivers them in order.

#include <string>
#include <string_view>
#include <utility>

#include "shell/shell.hpp"
#include "updater/events.hpp"

namespace dovra::lib {

class ShellEventSink final : public updater::EventSink {
public:
    explicit ShellEventSink(platform::shell::ApplicationHandle app) : app_(std::move(app)) {}
    void emit(std::string_view event, std::string payload_json) override {
        platform::shell::emit_event(app_, event, std::move(payload_json));
    }

private:
    platform::shell::ApplicationHandle app_;
};

}  // namespace dovra::lib
