/*
 * Decides whether an install or update may start, then hands the cached manifest, the gate's
 * guard, the event sink and the reporting callback to a download task spawned on the current
 * runtime, and answers at once while the task carries on.
 */
#include "lib/download.hpp"

#include "lib/install.hpp"
#include "lib/launch.hpp"

namespace dovra::lib {

namespace rt = platform::runtime;

rt::Task<Result<void, std::string>> download_update(std::shared_ptr<updater::EventSink> app, CachedManifest& cache,
                                                    const DownloadGate& gate, updater::ReportErr report_err,
                                                    updater::ServerUrls urls, GameRunningTest game_running) {
    auto root = install_root();
    if (!root) co_return fail(report_err(std::move(root).error()));
    // A supplied test replaces the process-table scan; an empty function falls back to
    // is_game_running.
    if (game_running ? game_running() : is_game_running()) co_return fail(report_err(std::string(ERR_GAME_RUNNING)));
    auto guard = gate.try_acquire();
    // Returned without report_err, so this refusal never reaches the tracker.
    if (!guard) co_return fail(std::string(ERR_UPDATE_ALREADY_RUNNING));
    // Taken only after every check has passed, so a refused call leaves the manifest cached for
    // the next attempt.
    auto manifest = cache.take();
    // Detached: the handle is dropped at once, and the task owns the guard until it ends.
    (void)rt::spawn_task(rt::current_runtime(),
                         updater::run_download_task(std::move(app), std::move(root).value(), std::move(manifest),
                                                    std::move(guard), std::move(report_err), std::move(urls)));
    co_return Result<void, std::string>{};
}

}  // namespace dovra::lib
