#pragma once
// The taskbar progress states the page sets with setProgressBar.
#include <optional>
#include <string_view>

namespace dovra::platform::shell {

enum class ProgressState { none, normal, error };

inline std::optional<ProgressState> progress_state_from_text(std::string_view text) {
    if (text == "none") return ProgressState::none;
    if (text == "normal") return ProgressState::normal;
    if (text == "error") return ProgressState::error;
    return std::nullopt;
}

}  // namespace dovra::platform::shell
