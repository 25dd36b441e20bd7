#pragma once
// The window shell: one frameless window showing the page from the application's own origin, a
// bridge of named commands and events carrying JSON, managed state, a single-instance guard and a
// URL opener limited to listed URLs. Nothing here depends on the toolkit: the core (shell_core.cpp)
// keeps the rules and drives one engine (engine.hpp), GTK + WebKitGTK in gtk/ or Win32 + WebView2
// in win32/.
//
//   AppBuilder b = app_builder_new();
//   app_builder_plugin(b, single_instance_plugin([](ApplicationHandle& app, std::vector<std::string> args,
//                                                   std::string cwd) { ... }));
//   app_manage_state(b, CachedManifest{});
//   app_builder_plugin(b, opener_plugin());
//   app_builder_setup(b, [](ApplicationHandle& app) { ...; return ShellResult<void>{}; });
//   app_builder_invoke_handler(b, [](CommandCall call) { ...; return true; });
//   auto r = app_builder_run(std::move(b), std::move(context));   // returns only on failure
//
// Threads: the event loop, the setup hook, the command handler and the single-instance callback run
// on the main thread. A CommandResolver, an ApplicationHandle's emit_event and app_exit may be used
// from any thread: they hand their work to the main thread, in the order they were called.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/panic.hpp"
#include "error/result.hpp"
#include "shell/assets.hpp"
#include "shell/policy.hpp"

namespace dovra::platform::shell {

struct ShellError {
    std::string message;
};
inline std::string shell_error_to_string(const ShellError& e) { return e.message; }

template <class T>
using ShellResult = Result<T, ShellError>;

// ---- configuration ------------------------------------------------------------------------------

struct Rgba {
    std::uint8_t r, g, b, a;
};

struct WindowOptions {
    std::string label = "main";
    std::string url = "index.html";  // inside the application's origin
    std::string title = "Dovra";
    double width = 480.0;
    double height = 280.0;
    bool center = true;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = true;
    bool closable = true;
    bool visible = false;
    bool decorations = false;
    bool shadow = true;  // the system's drop shadow, also without decorations
    bool focus = true;
    Rgba background{10, 13, 20, 255};
    bool zoom_hotkeys = false;
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

// Everything the shell needs to open the window, fixed at build time by the caller.
struct AppContext {
    std::string product_name;
    std::string version;     // what the page's app.getVersion() answers
    std::string identifier;  // names the single-instance lock and socket
    std::vector<WindowOptions> windows;
    std::string content_security_policy;  // sent with every page document, script hashes added
    WindowIcon default_icon;
    EmbeddedAssets assets{std::span<const EmbeddedAsset>{}};
    PagePermissions permissions;
};

// ---- application --------------------------------------------------------------------------------

class ShellCore;  // engine.hpp

// A shared reference to the running application. Cheap to copy; safe to use from any thread.
class ApplicationHandle {
public:
    explicit ApplicationHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
    ShellCore* core() const { return core_.get(); }
    const std::shared_ptr<ShellCore>& shared() const { return core_; }

private:
    std::shared_ptr<ShellCore> core_;
};

inline ApplicationHandle app_handle_clone(const ApplicationHandle& h) { return h; }
// Ends the process with `code` from the main thread; callable from any thread, never returns.
[[noreturn]] void app_exit(const ApplicationHandle& app, int code);
// Sends an event to every listener of every page, in the order of the calls. payload_json is JSON
// text. Any thread.
void emit_event(const ApplicationHandle& app, std::string_view event, std::string payload_json);
// Runs `f` on the main thread after everything handed over before it. Any thread.
void app_run_on_main_thread(const ApplicationHandle& app, std::function<void(ApplicationHandle&)> f);

// A window of the application; main thread only.
class ShellWindow {
public:
    ShellWindow(std::shared_ptr<ShellCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    ShellCore* core() const { return core_.get(); }

private:
    std::shared_ptr<ShellCore> core_;
    std::string label_;
};

// Each engine gives its own native handle to its own code (gtk/native_window.hpp,
// win32/native_window.hpp).
std::optional<ShellWindow> get_webview_window(const ApplicationHandle& app, std::string_view label);
ShellResult<void> window_show(const ShellWindow& w);
ShellResult<void> window_unminimize(const ShellWindow& w);
ShellResult<void> window_set_focus(const ShellWindow& w);

// ---- managed state ------------------------------------------------------------------------------

template <class T>
using ManagedState = std::shared_ptr<T>;

class StateRegistry {
public:
    template <class T>
    void manage(T value) {
        auto key = std::type_index(typeid(T));
        if (values_.count(key)) panic(std::string("state of this type is already managed: ") + typeid(T).name());
        values_.emplace(key, std::make_shared<T>(std::move(value)));
    }
    template <class T>
    ManagedState<T> get() const {
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    std::shared_ptr<void> get_erased(std::type_index key) const {
        auto it = values_.find(key);
        return it == values_.end() ? nullptr : it->second;
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// ---- commands -----------------------------------------------------------------------------------

// A command's answer: JSON text of the value, or the error text the page's promise rejects with.
using InvokeReply = Result<std::string, std::string>;

struct ResolverState;  // shell_core.cpp

// Answers one page call, once; later answers are dropped. Copyable, any thread. A call whose last
// resolver goes away unanswered is rejected, so the page never waits for ever.
class CommandResolver {
public:
    explicit CommandResolver(std::shared_ptr<ResolverState> s) : state_(std::move(s)) {}
    ResolverState* state() const { return state_.get(); }

private:
    std::shared_ptr<ResolverState> state_;
};

struct CommandCall {
    std::string name;
    std::string args_json;  // the page's argument object, "{}" when none
    std::string webview_label;
    ApplicationHandle app;
    CommandResolver resolver;
};

void invoke_resolve(const CommandResolver& r, InvokeReply reply);
// Answers the call now (main thread).
inline void invoke_respond(CommandCall& call, InvokeReply reply) { invoke_resolve(call.resolver, std::move(reply)); }
// Hands the call to `start`, which answers later from any thread through call.resolver.
inline void invoke_respond_async(CommandCall call, const std::function<void(CommandCall)>& start) { start(std::move(call)); }

inline ApplicationHandle invoke_arg_app_handle(const CommandCall& call) { return call.app; }
ManagedState<void> invoke_state_erased(const CommandCall& call, std::type_index type);
template <class T>
ShellResult<ManagedState<T>> invoke_arg_state(const CommandCall& call, std::string_view key) {
    auto s = invoke_state_erased(call, std::type_index(typeid(T)));
    if (!s) {
        return fail(ShellError{"state not managed for argument `" + std::string(key) + "` of command `" + call.name + "`"});
    }
    return std::static_pointer_cast<T>(s);
}

// Returns true when it took the call; a false answer makes the shell reject the call as not found.
using CommandHandler = std::function<bool(CommandCall)>;
using SetupHook = std::function<ShellResult<void>(ApplicationHandle&)>;
using SecondInstanceCallback = std::function<void(ApplicationHandle&, std::vector<std::string> args, std::string cwd)>;

// ---- builder ------------------------------------------------------------------------------------

struct Plugin {
    enum class Kind { single_instance, opener } kind;
    SecondInstanceCallback on_second_instance;
};

Plugin single_instance_plugin(SecondInstanceCallback callback);
// Opens URLs with the system's handler, limited to PagePermissions::opener_urls.
Plugin opener_plugin();

struct AppBuilder {
    std::vector<Plugin> plugins;
    StateRegistry state;
    SetupHook setup;
    CommandHandler handler;
};

AppBuilder app_builder_new();
void app_builder_plugin(AppBuilder& b, Plugin p);
template <class T>
void app_manage_state(AppBuilder& b, T value) {
    b.state.manage(std::move(value));
}
void app_builder_setup(AppBuilder& b, SetupHook hook);
void app_builder_invoke_handler(AppBuilder& b, CommandHandler handler);

// Starts the plugins (a second instance hands over its arguments and ends the process with 0
// here), creates the windows hidden, runs the setup hook once the event loop is ready and then the
// loop itself. Closing the last window ends the process with 0. Returns only when the shell could
// not start.
ShellResult<void> app_builder_run(AppBuilder&& b, AppContext&& context);

}  // namespace dovra::platform::shell
