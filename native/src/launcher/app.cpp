#include "launcher/app.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <memory>
#include <optional>

#include "config/build_config.hpp"
#include "error/fault_point.hpp"
#include "error/panic.hpp"
#include "icon.hpp"
#include "json/writer.hpp"
#include "lib/command_task.hpp"
#include "lib/download.hpp"
#include "lib/install.hpp"
#include "lib/launch.hpp"
#include "lib/report.hpp"
#include "lib/shell_events.hpp"
#include "lib/state.hpp"
#include "lib/status.hpp"
#include "lib/window_style.hpp"
#include "launcher_update/launcher_update.hpp"
#include "os/process.hpp"
#include "os/thread.hpp"
#include "runtime/runtime.hpp"
#include "selfupdate/selfupdate.hpp"
#include "shell/policy.hpp"
#include "tracker/dsn.hpp"

namespace dovra::launcher {

namespace sh = platform::shell;
namespace rt = platform::runtime;

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The origin the page's tracker posts to (scheme, host and port of its DSN), for the page's
// connect-src; empty without a DSN.
std::string page_tracker_ingest_origin() {
    auto dsn = platform::tracker::dsn_parse(config::PAGE_TRACKER_DSN);
    return dsn ? platform::tracker::dsn_origin(*dsn) : std::string();
}

std::string json_string(std::string_view text) {
    std::string out;
    platform::json::write_string_escaped(out, text);
    return out;
}

sh::InvokeReply reply_of(const Result<void, std::string>& r) {
    if (r) return std::string("null");
    return fail(r.error());
}

sh::InvokeReply shell_failure(const sh::ShellError& e) { return fail(sh::shell_error_to_string(e)); }

// The task commands: arguments first, in the table's order, then the body, whose value or error
// text is the reply.
rt::Task<sh::InvokeReply> run_check_for_updates(sh::CommandCall call) {
    auto cache = sh::invoke_arg_state<lib::CachedManifest>(call, "cache");
    if (!cache) co_return shell_failure(cache.error());
    updater::ReportErr report = lib::report_err;
    auto status = co_await lib::check_for_updates(**cache, std::move(report));
    if (!status) co_return fail(std::move(status).error());
    co_return lib::serialize_update_status(*status);
}

rt::Task<sh::InvokeReply> run_download_update(sh::CommandCall call) {
    auto cache = sh::invoke_arg_state<lib::CachedManifest>(call, "cache");
    if (!cache) co_return shell_failure(cache.error());
    auto gate = sh::invoke_arg_state<lib::DownloadGate>(call, "downloadGate");
    if (!gate) co_return shell_failure(gate.error());
    auto events = std::make_shared<lib::ShellEventSink>(sh::invoke_arg_app_handle(call));
    updater::ReportErr report = lib::report_err;
    auto started = co_await lib::download_update(std::move(events), **cache, **gate, std::move(report));
    co_return reply_of(started);
}

rt::Task<sh::InvokeReply> run_launch_game(sh::CommandCall call) {
    sh::ApplicationHandle app = sh::invoke_arg_app_handle(call);
    updater::ReportErr report = lib::report_err;
    lib::AppExit exit_app = [app](int code) { sh::app_exit(app, code); };
    auto launched = co_await lib::launch_game(std::move(report), std::move(exit_app));
    co_return reply_of(launched);
}

rt::Task<sh::InvokeReply> run_check_launcher_update(sh::CommandCall) {
    auto available = co_await launcher_update::check_launcher_update(lib::report_err);
    if (!available) co_return fail(std::move(available).error());
    co_return std::string(*available ? "true" : "false");
}

// A successful apply ends the process before this answers.
rt::Task<sh::InvokeReply> run_apply_launcher_update(sh::CommandCall) {
    auto applied = co_await launcher_update::apply_launcher_update(lib::report_err);
    co_return reply_of(applied);
}

using CommandBody = rt::Task<sh::InvokeReply> (*)(sh::CommandCall);

// The body's reply answers the call; an exception escaping the body rejects it instead, and the
// launcher goes on.
rt::Task<void> answer_task_command(sh::CommandCall call, CommandBody body) {
    const sh::CommandResolver resolver = call.resolver;
    std::string name = call.name;
    auto contained = lib::contained_command(std::move(name), body(std::move(call)));
    auto reply = co_await std::move(contained);
    sh::invoke_resolve(resolver, std::move(reply));
}

void start_task(sh::CommandCall call, CommandBody body) {
    sh::invoke_respond_async(std::move(call), [body](sh::CommandCall c) {
        rt::spawn_task(answer_task_command(std::move(c), body));
    });
}

// True on the thread that builds the application context, for the time it does.
thread_local bool t_builds_context = false;

[[noreturn]] void context_creation_failed() {
    platform::os::stderr_write("the generated application context panicked during creation\n");
    platform::os::process_exit(101);
}

// Test builds only: DOVRA_TEST_CONTEXT_FAULT=panic or =throw makes building the context fail so.
void context_creation_fault() {
#ifdef DOVRA_TEST_SEAMS
    const char* fault = std::getenv("DOVRA_TEST_CONTEXT_FAULT");
    const std::string_view which = fault ? fault : "";
    if (which == "panic") panic("test fault while building the application context");
    if (which == "throw") throw std::runtime_error("test fault while building the application context");
#endif
}

void set_up_error_reporting() {
    // Kept for the rest of the process: the tracker stays active until it ends.
    static auto* guard =
        new platform::tracker::TrackerGuard(lib::init_error_reporting(config::NATIVE_TRACKER_DSN, std::nullopt));
    (void)guard;
    // Then the install id as the user; without one the tracker runs without a user id.
    if (auto root = lib::install_root()) {
        if (auto id = lib::load_or_create_install_id(*root)) lib::set_tracker_user(std::move(id).value());
    }
}

}  // namespace

sh::AppContext build_app_context(sh::EmbeddedAssets assets) {
    sh::AppContext ctx;
    ctx.product_name = "Dovra";
    ctx.version = config::LAUNCHER_VERSION;
    ctx.identifier = config::APP_IDENTIFIER;
    ctx.windows.push_back(sh::WindowOptions{});  // "main": 480 x 280, centred, frameless, hidden
    ctx.content_security_policy = sh::content_security_policy("http://ipc.localhost", page_tracker_ingest_origin());
    const auto icon = icons::window_icon_rgba();
    ctx.default_icon = sh::WindowIcon{icons::WINDOW_ICON_SIZE, icons::WINDOW_ICON_SIZE,
                                      std::vector<std::uint8_t>(icon.begin(), icon.end())};
    ctx.assets = std::move(assets);
    ctx.permissions = sh::launcher_page_permissions();
    return ctx;
}

void focus_main_window(sh::ApplicationHandle& app, std::vector<std::string>, std::string) {
    auto window = sh::get_webview_window(app, "main");
    if (!window) return;
    (void)sh::window_unminimize(*window);
    (void)sh::window_show(*window);
    (void)sh::window_set_focus(*window);
}

sh::ShellResult<void> app_setup(sh::ApplicationHandle& app) {
    (void)lib::release_name();
    set_up_error_reporting();
    if (auto window = sh::get_webview_window(app, "main")) lib::style_main_window(*window);
    if (auto window = sh::get_webview_window(app, "main")) {
        (void)sh::window_show(*window);
        (void)sh::window_set_focus(*window);
    }
    return {};
}

bool invoke_dispatcher(sh::CommandCall call) {
    const std::string& name = call.name;
    if (name == "local_info") {
        sh::invoke_respond(call, lib::serialize_local_info(lib::local_info()));
        return true;
    }
    if (name == "get_install_id") {
        auto id = lib::get_install_id();
        if (id) {
            sh::invoke_respond(call, json_string(*id));
        } else {
            sh::invoke_respond(call, fail(std::move(id).error()));
        }
        return true;
    }
    if (name == "check_for_updates") return start_task(std::move(call), run_check_for_updates), true;
    if (name == "download_update") return start_task(std::move(call), run_download_update), true;
    if (name == "launch_game") return start_task(std::move(call), run_launch_game), true;
    if (name == "check_launcher_update") return start_task(std::move(call), run_check_launcher_update), true;
    if (name == "apply_launcher_update") return start_task(std::move(call), run_apply_launcher_update), true;
    return false;
}

void run(int argc, char** argv) {
#ifdef DOVRA_TEST_SEAMS
    // Test builds only: a factor for every pause (the self-update retries), so that tests of the
    // real launcher do not wait real seconds.
    if (const char* scale = std::getenv("DOVRA_TEST_SLEEP_SCALE")) {
        const std::string_view text(scale);
        double factor = 1.0;
        std::from_chars(text.data(), text.data() + text.size(), factor);
        rt::set_sleep_scale(factor);
    }
    // And the fault points to arm, each once ("check_for_updates,download_task"): a task command
    // or the download task that throws, for the tests of the launcher going on after it.
    if (const char* points = std::getenv("DOVRA_TEST_FAULT_POINTS")) arm_fault_points(points);
    // And the window styling's calls, one line each, for the tests that cannot see the looks.
    if (const char* path = std::getenv("DOVRA_TEST_STYLE_LOG")) {
        lib::set_style_trace([log = std::string(path)](std::string_view line) {
            if (FILE* f = std::fopen(log.c_str(), "ab")) {
                std::fprintf(f, "%.*s\n", static_cast<int>(line.size()), line.data());
                std::fclose(f);
            }
        });
    }
#endif
    // Before anything of the shell exists: the framework may end the process here.
    {
        auto hook = platform::selfupdate::update_app_hook_new(argc, argv);
        platform::selfupdate::update_app_hook_run(hook);
    }
    sh::AppBuilder builder = sh::app_builder_new();
    sh::app_builder_plugin(builder, sh::single_instance_plugin(focus_main_window));
    sh::app_manage_state(builder, lib::CachedManifest{});
    sh::app_manage_state(builder, lib::DownloadGate{});
    sh::app_builder_plugin(builder, sh::opener_plugin());
    sh::app_builder_setup(builder, app_setup);
    sh::app_builder_invoke_handler(builder, invoke_dispatcher);

    // The context is built on a thread with a large stack; the main thread only waits for it.
    // A panic or an exception there ends the process with one line of its own.
    std::optional<sh::AppContext> context;
    sh::EmbeddedAssets assets(sh::asset_table());
    PanicHook before = panic_hook_take();
    panic_hook_set([before](std::string_view message) {
        if (t_builds_context) context_creation_failed();
        before(message);
    });
    auto thread = platform::os::thread_spawn_named("app-context", kContextThreadStack, [&] {
        t_builds_context = true;
        try {
            context_creation_fault();
            context = build_app_context(std::move(assets));
        } catch (...) {
            context.reset();
        }
    });
    if (!thread) panic("unable to create thread with 8MiB stack: " + thread.error().to_string());
    thread->join();
    panic_hook_set(std::move(before));
    if (!context) context_creation_failed();

    auto result = sh::app_builder_run(std::move(builder), std::move(*context));
    // The shell could not start (no display, no web view runtime): the tracker hears of it too.
    set_up_error_reporting();
    panic("error while running the application: " + sh::shell_error_to_string(result.error()));
}

}  // namespace dovra::launcher
