#pragma once
// Starting the game, the switch it gets on most graphics adapters, and whether it runs already.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "runtime/runtime.hpp"
#include "updater/task.hpp"

namespace dovra::lib {

inline constexpr std::string_view GAME_EXTRA_ARG = "-XeFGOverrideSwapChainDisabled";
inline constexpr std::uint32_t INTEL_VENDOR_ID = 0x8086;

// The first graphics adapter's PCI vendor id, none when it cannot be queried.
using AdapterVendorLookup = std::function<std::optional<std::uint32_t>()>;
// Ends the application with the exit code (the shell's app_exit).
using AppExit = std::function<void(int)>;

// No arguments on an Intel first adapter; the extra switch on any other, and when the adapter
// cannot be queried.
std::vector<std::string> launch_extra_args_for(std::optional<std::uint32_t> vendor_id);
std::vector<std::string> launch_extra_args(const AdapterVendorLookup& vendor = {});

// True when the name is the game's executable name, ASCII letters compared without case.
bool is_game_process_name(std::string_view name);
// A process of the game's executable name runs anywhere on the machine. Never fails: a process
// table that cannot be read answers false.
bool is_game_running();

// Starts the installed game with the launcher's own working directory, environment and standard
// streams, releases it at once and asks the application to exit with 0. Every failure's text has
// been through report_err.
platform::runtime::Task<Result<void, std::string>> launch_game(updater::ReportErr report_err, AppExit exit_app,
                                                              AdapterVendorLookup vendor = {});

}  // namespace dovra::lib
