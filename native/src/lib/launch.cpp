/*
 * Starts the game process. The install root and executable path are resolved first, then the extra
 * switch is added unless the first graphics adapter is Intel, and finally the child is spawned and
 * released before the app is asked to exit. The process-name match backs is_game_running, which
 * the download command uses to refuse while the game runs.
 */
#include "lib/launch.hpp"

#include "lib/install.hpp"
#include "os/graphics.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"

namespace dovra::lib {

namespace os = platform::os;

std::vector<std::string> launch_extra_args_for(std::optional<std::uint32_t> vendor_id) {
    // Only the Intel id drops the switch: an empty optional (query failed) or any other id such as
    // 0x1002 keeps it.
    if (vendor_id && *vendor_id == INTEL_VENDOR_ID) return {};
    return {std::string(GAME_EXTRA_ARG)};
}

std::vector<std::string> launch_extra_args(const AdapterVendorLookup& vendor) {
    return launch_extra_args_for(vendor ? vendor() : os::first_graphics_adapter_vendor_id());
}

bool is_game_process_name(std::string_view name) {
    // Checking the lengths first keeps the index loop within both strings.
    if (name.size() != GAME_EXE_NAME.size()) return false;
    // Only A–Z are folded, so any other byte must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(name[i]) != lower(GAME_EXE_NAME[i])) return false;
    }
    return true;
}

bool is_game_running() {
    auto names = os::running_process_names();
    if (!names) return false;
    for (const auto& n : *names) {
        if (is_game_process_name(n)) return true;
    }
    return false;
}

platform::runtime::Task<Result<void, std::string>> launch_game(updater::ReportErr report_err, AppExit exit_app,
                                                              AdapterVendorLookup vendor) {
    auto root = install_root();
    if (!root) co_return fail(report_err(std::move(root).error()));
    auto exe = game_exe_path(*root);
    if (!exe) co_return fail(report_err(std::move(exe).error()));

    os::ChildCommand command = os::process_command_new(*exe);
    for (auto& arg : launch_extra_args(vendor)) os::process_command_arg(command, std::move(arg));
    auto child = os::process_spawn(command);
    if (!child) {
        co_return fail(report_err("Failed to launch " + os::path_display(*exe) + ": " + io_error_to_string(child.error())));
    }
    // Released at once: the launcher keeps nothing of the game and never waits for it.
    { os::ChildProcess released = std::move(child).value(); }
    // Reached only after a successful spawn, so a failed launch leaves the launcher open to show
    // the error; an empty exit_app skips the exit.
    if (exit_app) exit_app(0);
    co_return Result<void, std::string>{};
}

}  // namespace dovra::lib
