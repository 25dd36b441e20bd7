#pragma once
// The one interface between the shell core and a web-view engine (GTK + WebKitGTK, Win32 +
// WebView2, or a test's fake). The core does every check and keeps every rule (operations and
// permissions, the policy header, the bridge protocol, event order, the single-instance message,
// the opener's list, arguments); an engine only does what needs its toolkit.
//
// Threads: every member runs on the main thread, except wake(), which any thread may call.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/bridge_message.hpp"
#include "shell/shell.hpp"

namespace dovra::platform::shell {

enum class InstanceOutcome { first, second, failed };

enum class WindowOp { show, hide, unminimize, focus, close, minimize, start_dragging };

enum class ProgressState { none, normal, error };

// What the core answers for a request to the application's origin.
struct AppResponse {
    int status = 404;
    std::string mime_type = "text/plain";
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type is mime_type, not here
};

class ShellCore;

class Engine {
public:
    virtual ~Engine() = default;

    // The core this engine serves; set before any other member is called.
    ShellCore* core = nullptr;

    // The process's arguments after the program name, as UTF-8, and its working directory.
    virtual std::vector<std::string> arguments() = 0;
    virtual std::string working_directory() = 0;
    // Whether this build can be driven by a WebDriver session (--automation).
    virtual bool supports_automation() const { return false; }
    virtual void set_automation(bool) {}

    // First: the guard is kept and each later start's message reaches `on_message` on the main
    // thread. Second: `message` was handed to the first copy.
    virtual InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message,
                                             std::function<void(std::string)> on_message, std::string& error) = 0;

    // Sets the toolkit up (a display, the event loop).
    virtual ShellResult<void> init() = 0;
    // The application's origin, ending in "/" (the start page is origin + WindowOptions::url).
    virtual std::string_view origin() const = 0;
    // Creates the window hidden, with `scripts` injected into every document before its own;
    // requests to the origin go to ShellCore::serve, navigations to ShellCore::allows_navigation,
    // page calls to ShellCore::on_page_call, new documents to ShellCore::on_new_document.
    virtual ShellResult<void> create_window(const WindowOptions& options, const WindowIcon& icon,
                                            const std::vector<std::string_view>& scripts) = 0;
    virtual void load(const std::string& url) = 0;
    // Hands one JSON message to the page's bridge (__BRIDGE_INTERNALS__.receive), after every
    // message posted before it.
    virtual void post_message(const std::string& json) = 0;

    virtual bool has_window() const = 0;
    virtual ShellResult<void> window_op(WindowOp op) = 0;
    virtual bool window_visible() const = 0;
    virtual std::pair<int, int> window_inner_size() const = 0;
    virtual void window_set_size(int width, int height) = 0;
    virtual void set_progress(ProgressState state, std::uint64_t percent) = 0;
    // Opens a URL with the system's handler; the core has checked it against the list.
    virtual ShellResult<void> open_url(const std::string& url) = 0;

    // Any thread: makes the main thread call ShellCore::drain soon.
    virtual void wake() = 0;
    // Runs the event loop until the window is gone.
    virtual void run_loop() = 0;
    // Ends the process with `code` (the engine's own end first, then at the latest here).
    [[noreturn]] void exit_process(int code) {
        end_process(code);
        std::_Exit(code);
    }

protected:
    virtual void end_process(int code) = 0;
};

struct Listener {
    std::string event;
    std::int64_t handler;
};

// The toolkit-free part of the shell, one per application.
class ShellCore : public std::enable_shared_from_this<ShellCore> {
public:
    explicit ShellCore(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

    Engine& engine() { return *engine_; }
    const AppContext& context() const { return ctx_; }
    const std::string& label() const { return label_; }
    bool automation() const { return automation_; }
    const std::vector<std::string>& args() const { return args_; }

    // Engine entry points, main thread.
    void on_page_call(std::string_view message_json);
    AppResponse serve(std::string_view uri) const;
    bool allows_navigation(std::string_view uri) const;
    void on_new_document() { listeners_.clear(); }
    void drain();

    // Core services.
    void post(std::function<void()> f);  // any thread; runs on the main thread in call order
    bool on_main_thread() const;
    void answer(std::int64_t id, bool ok, const std::string& value_json);
    void reject_text(std::int64_t id, std::string_view text);
    void deliver_event(std::string_view name, const std::string& payload_json);
    ManagedState<void> state(std::type_index type) const { return state_.get_erased(type); }

private:
    friend ShellResult<std::shared_ptr<ShellCore>> shell_core_start(AppBuilder&&, AppContext&&, std::unique_ptr<Engine>);
    void run_operation(std::int64_t id, const std::string& name, const BridgeValue* args);
    void run_command(std::int64_t id, std::string name, const BridgeValue* args);
    void deliver_instance_message(const std::string& text);

    std::unique_ptr<Engine> engine_;
    AppContext ctx_;
    StateRegistry state_;
    CommandHandler handler_;
    SetupHook setup_;
    SecondInstanceCallback on_second_;
    bool setup_done_ = false;
    std::vector<std::string> held_instance_messages_;  // later starts' texts from before the setup hook
    bool opener_ = false;
    bool automation_ = false;
    std::vector<std::string> args_;
    std::string label_ = "main";
    std::vector<Listener> listeners_;
    std::thread::id main_thread_;

    std::mutex queue_mutex_;
    std::vector<std::function<void()>> queue_;
};

// Everything of app_builder_run but the event loop: plugins, arguments, the single-instance test
// (a second copy ends here through Engine::exit_process(0)), the window hidden with its start page,
// and the setup hook queued for the loop's first turn. Tests drive the core from here with a fake
// engine.
ShellResult<std::shared_ptr<ShellCore>> shell_core_start(AppBuilder&& b, AppContext&& context,
                                                         std::unique_ptr<Engine> engine);

// The backend's engine; app_builder_run uses it.
std::unique_ptr<Engine> make_engine();

// The single-instance message: the working directory, then each argument, joined by "|".
std::string instance_message(std::string_view cwd, const std::vector<std::string>& args);
// Back into the arguments and the working directory.
std::pair<std::vector<std::string>, std::string> parse_instance_message(std::string_view text);

// The arguments without the automation switch, and whether it was there.
std::pair<std::vector<std::string>, bool> split_automation_argument(std::vector<std::string> raw);

// The JSON messages of the bridge protocol.
std::string answer_message(std::int64_t id, bool ok, std::string_view value_json);
std::string event_message(std::int64_t handler, std::string_view event, std::string_view payload_json);

}  // namespace dovra::platform::shell
