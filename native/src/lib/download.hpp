#pragma once
// The command that starts an install or update: the checks that may refuse it, the download gate,
// and the detached download task that reports through events from then on.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lib/state.hpp"
#include "runtime/runtime.hpp"
#include "updater/events.hpp"
#include "updater/task.hpp"

namespace dovra::lib {

inline constexpr std::string_view ERR_GAME_RUNNING = "GAME_RUNNING: close Dovra before installing an update";
inline constexpr std::string_view ERR_UPDATE_ALREADY_RUNNING = "UPDATE_ALREADY_RUNNING: an update is already in progress";

using GameRunningTest = std::function<bool()>;

// Answers as soon as the download task runs; refuses, in this order, without an install folder,
// while the game runs, and while another download task exists. The task gets the cached manifest
// (the cache is left empty) and the gate's guard. The refusal of a second download is not passed
// to report_err; the others are.
platform::runtime::Task<Result<void, std::string>> download_update(std::shared_ptr<updater::EventSink> app,
                                                                  CachedManifest& cache, const DownloadGate& gate,
                                                                  updater::ReportErr report_err,
                                                                  updater::ServerUrls urls = updater::build_server_urls(),
                                                                  GameRunningTest game_running = {});

}  // namespace dovra::lib
