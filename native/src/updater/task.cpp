#include "updater/task.hpp"

#include "error/fault_point.hpp"
#include "json/writer.hpp"
#include "manifest/json_io.hpp"
#include "manifest/urls.hpp"
#include "os/async_file.hpp"
#include "runtime/contain.hpp"
#include "updater/fetch.hpp"
#include "updater/install.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"

namespace dovra::updater {

namespace os = platform::os;
namespace rt = platform::runtime;

ServerUrls build_server_urls() { return {std::string(manifest::CDN_BASE), std::string(manifest::MANIFEST_URL)}; }

ServerUrls server_urls_for(std::string_view cdn_base) {
    return {std::string(cdn_base), manifest::manifest_url_with_base(cdn_base)};
}

namespace {

rt::Task<Res<void>> download_and_install(std::shared_ptr<EventSink> app, std::filesystem::path root,
                                         std::optional<manifest::Manifest> handed_over, const ServerUrls& urls) {
    fault_point("download_task");
    // Before the first install the folder does not exist yet: go on with the root as given.
    if (auto canonical = co_await os::async_canonicalize(root)) root = std::move(canonical).value();
    const auto local = manifest::read_local_version(root);

    manifest::Manifest m;
    if (handed_over) {
        m = std::move(*handed_over);  // validated when it was fetched
    } else {
        auto fetched = co_await fetch_manifest_from(urls.manifest_url);
        if (!fetched) co_return fail(std::move(fetched).error());
        m = std::move(fetched).value();
    }
    InstallPlan plan = plan_downloads_with_base(urls.cdn_base, local, std::move(m));
    ProgressEmitter emitter(std::move(app));
    const ProgressCallback progress = [&emitter](DownloadProgress p) { emit_progress_throttled(emitter, std::move(p)); };
    // A named record: GCC 12 copies a braced temporary into a coroutine's frame bytewise.
    manifest::LocalVersion version{plan.version, plan.base_version};
    co_return co_await install_release(root, plan.files, std::move(version), progress);
}

std::string json_string(std::string_view text) {
    std::string out;
    platform::json::write_string_escaped(out, text);
    return out;
}

struct FinalEvent {
    std::string_view name;
    std::string payload;
};

rt::Task<FinalEvent> download_outcome(std::shared_ptr<EventSink> app, std::filesystem::path root,
                                      std::optional<manifest::Manifest> manifest, const ReportErr& report_err,
                                      const ServerUrls& urls) {
    auto result = co_await download_and_install(std::move(app), std::move(root), std::move(manifest), urls);
    // Named: GCC 12 copies a braced temporary into a coroutine's frame bytewise.
    FinalEvent event{EVENT_DOWNLOAD_COMPLETE, "null"};
    if (!result) event = FinalEvent{EVENT_DOWNLOAD_ERROR, json_string(report_err(chain_text(result.error())))};
    co_return event;
}

}  // namespace

rt::Task<void> run_download_task(std::shared_ptr<EventSink> app, std::filesystem::path root,
                                 std::optional<manifest::Manifest> manifest, std::unique_ptr<TaskGuard> guard,
                                 ReportErr report_err, ServerUrls urls) {
    // An exception that escapes the work ends this download, not the process: it was reported as a
    // panic, and the page learns of it as of any other failure.
    auto work = download_outcome(app, std::move(root), std::move(manifest), report_err, urls);
    auto outcome = co_await rt::contain_panic(std::move(work), "the download task");
    if (outcome) {
        app->emit(outcome->name, std::move(outcome->payload));
    } else {
        app->emit(EVENT_DOWNLOAD_ERROR, json_string(outcome.error()));
    }
    guard.reset();  // the gate opens only after the final event
}

}  // namespace dovra::updater
