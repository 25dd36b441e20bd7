// check | install: the launcher's update check and download task, headless, against any server.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <mutex>

#include "commands.hpp"
#include "common.hpp"
#include "lib/status.hpp"
#include "manifest/json_io.hpp"
#include "os/paths.hpp"
#include "runtime/contain.hpp"
#include "runtime/runtime.hpp"
#include "updater/fetch.hpp"
#include "updater/task.hpp"
#include "updater/timeouts.hpp"

namespace dovra::tool {
namespace {

namespace rt = platform::runtime;

// Every event as one JSON line on stdout, in the order the task sends them.
class StdoutEvents final : public updater::EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        std::printf("{\"event\":\"%.*s\",\"payload\":%s}\n", int(event.size()), event.data(), payload_json.c_str());
        std::fflush(stdout);
        if (event == updater::EVENT_DOWNLOAD_ERROR) failed_ = true;
    }
    bool failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    mutable std::mutex mutex_;
    bool failed_ = false;
};

// --time-scale F shortens every pause and network time limit (for demonstrations and tests).
std::optional<std::string> apply_time_scale(const Args& args) {
    const std::string* scale = args.get("time-scale");
    if (!scale) return std::nullopt;
    // from_chars, not strtod: the number is read with a decimal point whatever the locale.
    double f = 0.0;
    const auto [end, ec] = std::from_chars(scale->data(), scale->data() + scale->size(), f);
    if (ec != std::errc() || end != scale->data() + scale->size() || !(f > 0.0) || f > 1.0) {
        return "--time-scale takes a number in (0, 1]";
    }
    rt::set_sleep_scale(f);
    updater::set_network_timeout_scale(f);
    return std::nullopt;
}

struct EngineArgs {
    std::filesystem::path root;
    std::string cdn_base;
};

Result<EngineArgs, int> read_engine_args(const Args& args, const char* usage) {
    if (!args.positional.empty()) return fail(usage_error(usage));
    if (auto bad = args.unexpected({"root", "cdn-base", "time-scale"})) return fail(usage_error("unknown option " + *bad));
    const std::string *root = args.get("root"), *base = args.get("cdn-base");
    if (!root || !base) return fail(usage_error(usage));
    auto origin = read_cdn_base(*base);
    if (!origin) return fail(usage_error(origin.error()));
    if (auto err = apply_time_scale(args)) return fail(usage_error(*err));
    return EngineArgs{std::filesystem::absolute(platform::os::path_from_utf8(*root)), std::move(origin).value()};
}

}  // namespace

int check(const Args& args) {
    auto a = read_engine_args(args, "check --root DIR --cdn-base URL");
    if (!a) return a.error();
    const auto local = manifest::read_local_version(a->root);
    // As in the launcher, an exception escaping the check ends it as a failure (install gets the
    // same from the download task): the panic hook has written its text.
    auto fetch = updater::fetch_manifest_from(updater::server_urls_for(a->cdn_base).manifest_url);
    auto contained = rt::block_on(rt::contain_panic(std::move(fetch), "the update check"));
    rt::shutdown_current_runtime();
    if (!contained) return 1;
    const auto& fetched = *contained;
    if (!fetched) return fail_with(chain_text(fetched.error()));
    std::printf("%s\n", lib::serialize_update_status(lib::compare_versions(local, *fetched)).c_str());
    return 0;
}

int install(const Args& args) {
    auto a = read_engine_args(args, "install --root DIR --cdn-base URL");
    if (!a) return a.error();
    auto events = std::make_shared<StdoutEvents>();
    rt::block_on(updater::run_download_task(events, a->root, std::nullopt, nullptr,
                                            [](std::string text) { return text; },
                                            updater::server_urls_for(a->cdn_base)));
    rt::shutdown_current_runtime();
    return events->failed() ? 1 : 0;
}

}  // namespace dovra::tool
