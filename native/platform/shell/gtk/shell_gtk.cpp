// The window shell over GTK 3 and WebKitGTK 4.1: the page is served from dovra://app/, calls come
// in through the "dovra" script message handler and answers and events go back through
// webkit_web_view_evaluate_javascript, always from the main thread.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "json/writer.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/bridge_text.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/shell.hpp"

// The process environment, passed to posix_spawnp so xdg-open starts with the same variables as
// this process.
extern char** environ;

namespace dovra::platform::shell {

namespace {
constexpr const char* SCHEME = "dovra";
// Every served asset and every allowed navigation must start with this exact prefix; on_scheme and
// on_decide_policy both test it with g_str_has_prefix.
constexpr const char* ORIGIN = "dovra://app/";
}  // namespace

// One page listener; handler is the page's own numeric id, and event_listen first erases any entry
// with the same id, so each id appears at most once.
struct Listener {
    std::string event;
    std::int64_t handler;
};

// All state of the running application, reached from GTK callbacks through g_core; resolvers and
// posted tasks hold it weakly, so work queued after it is gone does nothing.
class ShellCore : public std::enable_shared_from_this<ShellCore> {
public:
    AppContext ctx;
    StateRegistry state;
    CommandHandler handler;
    SetupHook setup;
    SecondInstanceCallback on_second;
    // Set by the opener plugin; it gates injection of OPENER_SCRIPT, its hash in the CSP, and the
    // opener_open_url operation.
    bool opener = false;
    // Only ever set true in builds with TEST_AUTOMATION; it also skips the single-instance check.
    bool automation = false;
    std::vector<std::string> args;
    std::string csp_for_documents;

    // Both pointers become null in the window's destroy handler, which is how eval and the window
    // operations learn the window is gone.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Replaced by the window options' label in create_window; route_call, get_webview_window and
    // native_window compare against it.
    std::string label = "main";
    std::vector<Listener> listeners;
    // Details of the last button press on the view, so window_start_dragging can start a GTK move
    // drag from that press; before any press it uses button 1 at 0,0 with GDK_CURRENT_TIME.
    guint last_button = 1;
    gint last_x = 0, last_y = 0;
    guint32 last_time = GDK_CURRENT_TIME;
    // Session bus, connected only when DBUS_SESSION_BUS_ADDRESS is set; while null, send_progress
    // does nothing.
    GDBusConnection* bus = nullptr;
    gtk::InstanceGuard instance;

    // Fire and forget: no callback is given, so script errors and results are not reported back,
    // and nothing is sent once the view is gone.
    void eval(const std::string& js) {
        if (!view) return;
        webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    // value_json is spliced in as is and must already be JSON; the leading && check keeps a page
    // without the bridge from throwing. Example: answer(7, true, "\"1.0\"") runs
    // __BRIDGE_INTERNALS__.answer(7,true,"1.0").
    void answer(std::int64_t id, bool ok, const std::string& value_json) {
        eval("window.__BRIDGE_INTERNALS__&&__BRIDGE_INTERNALS__.answer(" + std::to_string(id) + "," +
             (ok ? "true" : "false") + "," + value_json + ")");
    }
    // Sends text as a JSON string literal, so quotes and newlines in the message cannot break the
    // script.
    void reject_text(std::int64_t id, std::string_view text) {
        std::string s;
        json::write_string_escaped(s, text);
        answer(id, false, s);
    }
    // One script evaluation per matching listener; the name is escaped once and the payload goes
    // in raw, so it must be valid JSON.
    void deliver_event(std::string_view name, const std::string& payload) {
        std::string n;
        json::write_string_escaped(n, name);
        for (const auto& l : listeners)
            if (l.event == name)
                eval("window.__BRIDGE_INTERNALS__&&__BRIDGE_INTERNALS__.event(" + std::to_string(l.handler) + "," + n +
                     "," + payload + ")");
    }
};

// Shared by every copy of a CommandResolver; answered makes the first answer win, and it is atomic
// because resolvers may be used from other threads.
struct ResolverState {
    std::weak_ptr<ShellCore> core;
    std::int64_t id = 0;
    std::string name;
    std::atomic<bool> answered{false};
    ~ResolverState();
};

namespace {

// Null until app_builder_run succeeds; the GTK callbacks take no user data and reach the core only
// through this.
std::shared_ptr<ShellCore>* g_core = nullptr;  // the one application of the process

// Runs `f` on the main thread, after everything handed over before it.
void post_main(std::function<void()> f) {
    // The function is moved to the heap because the idle source only carries a pointer; the
    // destroy notify deletes it after it runs or if the source is removed first.
    auto* p = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            // One shot: the source is removed after a single call.
            return G_SOURCE_REMOVE;
        },
        p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// _exit skips atexit handlers and stdio's own flushing, so pending output is flushed by hand
// first.
[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

// /proc/self/cmdline holds the arguments NUL-separated; "app\0--automation\0x\0" becomes
// ["--automation", "x"] after argv[0] is dropped. The final NUL moves start to the size, so no
// empty trailing entry appears; an unreadable file gives an empty list.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
}

// A page string, taken whole. JavaScriptCore hands over UTF-8 with its length, but its conversion
// stops at an unpaired surrogate ("a\uD800b" comes out as "a"), so the bytes are checked against
// the string's own length in UTF-16 code units. Where the engine has String.prototype.isWellFormed
// its answer counts too: a conversion that put U+FFFD in the surrogate's place would keep the
// length. Both run in the engine's context of the message, which the page cannot reach.
std::optional<std::string> whole_text(JSCValue* v) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string_view utf8(data ? data : "", data ? size : 0);
    JSCValue* length = jsc_value_object_get_property(v, "length");
    // -1 marks a length that is not a number, which makes the result empty below.
    const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : -1.0;
    g_object_unref(length);
    JSCValue* well_formed = jsc_value_object_invoke_method(v, "isWellFormed", G_TYPE_NONE);
    const bool ill_formed = well_formed && jsc_value_is_boolean(well_formed) && !jsc_value_to_boolean(well_formed);
    if (well_formed) g_object_unref(well_formed);
    jsc_context_clear_exception(jsc_value_get_context(v));  // an engine without the method
    std::optional<std::string> out;
    // Text is returned only when the engine did not call it ill-formed and a length was read;
    // bridge_text_from_utf8 gets the final say against the UTF-16 count.
    if (!ill_formed && units >= 0.0) out = bridge_text_from_utf8(utf8, static_cast<std::size_t>(units));
    g_bytes_unref(bytes);
    return out;
}

// A string member of a page message: "" when it is missing or not a string, nothing when it is
// not valid Unicode text.
std::optional<std::string> text_prop(JSCValue* obj, const char* name) {
    if (!jsc_value_is_object(obj)) return std::string();
    JSCValue* v = jsc_value_object_get_property(obj, name);
    // Only real strings go through whole_text; a number or object under that name yields "", not
    // an error.
    std::optional<std::string> out = jsc_value_is_string(v) ? whole_text(v) : std::string();
    g_object_unref(v);
    return out;
}

// The JSON text of a page value, made by the engine's JSON.stringify in the message's context and
// taken whole (it escapes NULs and unpaired surrogates); nothing for a value without one
// (undefined, a cycle).
std::optional<std::string> json_of(JSCValue* v) {
    JSCContext* ctx = jsc_value_get_context(v);
    JSCValue* json = jsc_context_get_value(ctx, "JSON");
    JSCValue* text = jsc_value_object_invoke_method(json, "stringify", JSC_TYPE_VALUE, v, G_TYPE_NONE);
    // Clears the exception JSON.stringify throws for a cycle, so it does not linger in the
    // message's context.
    jsc_context_clear_exception(ctx);
    std::optional<std::string> out;
    // stringify(undefined) returns undefined rather than a string, which leaves the result empty.
    if (text && jsc_value_is_string(text)) out = whole_text(text);
    if (text) g_object_unref(text);
    g_object_unref(json);
    return out;
}

// Nothing for a non-object or a non-number member; NaN is a number and is returned as one.
std::optional<double> num_prop(JSCValue* obj, const char* name) {
    if (!jsc_value_is_object(obj)) return std::nullopt;
    JSCValue* v = jsc_value_object_get_property(obj, name);
    std::optional<double> out;
    if (jsc_value_is_number(v)) out = jsc_value_to_double(v);
    g_object_unref(v);
    return out;
}

std::string json_str(std::string_view s) {
    std::string o;
    json::write_string_escaped(o, s);
    return o;
}

// Sends a Unity LauncherEntry Update signal for the application's .desktop entry. Progress 0–100
// is scaled to 0–1 (42 gives 0.42); the bar is shown unless status is "none" and the entry is
// marked urgent only for "error".
void send_progress(ShellCore& c, const std::string& status, double progress) {
    if (!c.bus) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(progress / 100.0));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(status != "none"));
    g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(status == "error"));
    std::string app_uri = "application://" + c.ctx.identifier + ".desktop";
    g_dbus_connection_emit_signal(c.bus, nullptr, "/com/canonical/unity/launcherentry/dovra",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
    // Flushes so the signal is written now instead of waiting in the connection's queue.
    g_dbus_connection_flush(c.bus, nullptr, nullptr, nullptr);
}

ShellResult<void> open_with_system(const std::string& url) {
    // Started directly, never through a shell: the URL is one argument, whatever it holds.
    char prog[] = "xdg-open";
    // A copy, because argv needs non-const char pointers.
    std::string arg = url;
    char* argv[] = {prog, arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number instead of setting errno, hence
    // strerror(rc).
    int rc = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
    if (rc != 0) return fail(ShellError{std::string("failed to start xdg-open: ") + std::strerror(rc)});
    // Reaps the child when it exits so it does not stay a zombie; success means only that xdg-open
    // started.
    g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
    return {};
}

// The shell's own operations; `name` has passed the permission check.
void run_operation(ShellCore& c, std::int64_t id, const std::string& name, JSCValue* args) {
    if (name == op::app_version) return c.answer(id, true, json_str(c.ctx.version));
    if (name == op::app_name) return c.answer(id, true, json_str(c.ctx.product_name));
    if (name == op::app_identifier) return c.answer(id, true, json_str(c.ctx.identifier));
    if (name == op::event_listen || name == op::event_unlisten) {
        auto ev = text_prop(args, "event");
        if (!ev) return c.reject_text(id, invalid_text_refusal("event"));
        auto h = num_prop(args, "handler");
        if (ev->empty() || !h) return c.reject_text(id, "invalid listener arguments");
        // Truncates toward zero: a handler of 3.7 becomes 3.
        auto hid = static_cast<std::int64_t>(*h);
        // Any entry with this handler id is removed whatever its event, so listen re-registers a
        // handler and unlisten removes it.
        std::erase_if(c.listeners, [&](const Listener& l) { return l.handler == hid; });
        if (name == op::event_listen) c.listeners.push_back(Listener{std::move(*ev), hid});
        return c.answer(id, true, name == op::event_listen ? std::to_string(hid) : "null");
    }
    if (name == op::event_emit) {
        auto ev = text_prop(args, "event");
        if (!ev) return c.reject_text(id, invalid_text_refusal("event"));
        JSCValue* p = jsc_value_object_get_property(args, "payload");
        // A missing or unserialisable payload is sent as null.
        std::string payload = json_of(p).value_or("null");
        g_object_unref(p);
        // The emitter's answer is sent before the listeners' events.
        c.answer(id, true, "null");
        return c.deliver_event(*ev, payload);
    }
    if (!c.window) return c.reject_text(id, "window not found");
    if (name == op::window_close) {
        // Answered first: closing may destroy the window and view, after which eval sends nothing.
        c.answer(id, true, "null");
        gtk_window_close(c.window);
        return;
    }
    if (name == op::window_minimize) {
        gtk_window_iconify(c.window);
        return c.answer(id, true, "null");
    }
    if (name == op::window_start_dragging) {
        // Uses the last press recorded by the view's button-press handler.
        gtk_window_begin_move_drag(c.window, static_cast<gint>(c.last_button), c.last_x, c.last_y, c.last_time);
        return c.answer(id, true, "null");
    }
    if (name == op::window_set_progress_bar) {
        auto status = text_prop(args, "status");
        if (!status) return c.reject_text(id, invalid_text_refusal("status"));
        if (*status != "none" && *status != "normal" && *status != "error")
            return c.reject_text(id, "unknown progress status: " + *status);
        double progress = num_prop(args, "progress").value_or(0.0);
        // The negated test also catches NaN, which fails every comparison; negatives and NaN
        // become 0.
        if (!(progress >= 0.0)) progress = 0.0;
        if (progress > 100.0) progress = 100.0;
        // Truncated to a whole percentage: 42.9 is sent as 42.
        send_progress(c, *status, static_cast<double>(static_cast<std::uint64_t>(progress)));
        return c.answer(id, true, "null");
    }
    if (name == op::window_is_visible) return c.answer(id, true, gtk_widget_get_visible(GTK_WIDGET(c.window)) ? "true" : "false");
    if (name == op::window_inner_size) {
        int w = 0, h = 0;
        gtk_window_get_size(c.window, &w, &h);
        return c.answer(id, true, "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}");
    }
    if (name == op::window_hide) {
        gtk_widget_hide(GTK_WIDGET(c.window));
        return c.answer(id, true, "null");
    }
    if (name == op::window_set_size) {
        JSCValue* size = jsc_value_object_get_property(args, "size");
        auto w = num_prop(size, "width");
        auto h = num_prop(size, "height");
        g_object_unref(size);
        if (!w || !h) return c.reject_text(id, "invalid size");
        // Fractional sizes are truncated: 800.6 becomes 800.
        gtk_window_resize(c.window, static_cast<gint>(*w), static_cast<gint>(*h));
        return c.answer(id, true, "null");
    }
    // Without the opener plugin this falls through to the unknown-command refusal.
    if (name == op::opener_open_url && c.opener) {
        auto url = text_prop(args, "url");
        if (!url) return c.reject_text(id, invalid_text_refusal("url"));
        // The permission's URL rules are checked before anything is started.
        if (!opener_url_allowed(c.ctx.permissions, *url)) return c.reject_text(id, refused_url_text(*url));
        auto r = open_with_system(*url);
        if (!r) return c.reject_text(id, r.error().message);
        return c.answer(id, true, "null");
    }
    c.reject_text(id, unknown_command_text(name));
}

// An application command: handed to the command handler, which answers through the resolver.
void run_command(ShellCore& c, std::int64_t id, std::string name, JSCValue* args) {
    // A non-object or unserialisable args value is passed to the handler as "{}".
    std::string args_json = jsc_value_is_object(args) ? json_of(args).value_or("{}") : "{}";
    auto rs = std::make_shared<ResolverState>();
    rs->core = *g_core;
    rs->id = id;
    rs->name = name;
    // The resolver is copied into the call; after rs.reset() the call's copies are the only
    // owners, so a handler that drops the call unanswered triggers ResolverState's destructor.
    CommandCall call{std::move(name), std::move(args_json), c.label, ApplicationHandle(*g_core), CommandResolver(rs)};
    rs.reset();
    // Built before the handler runs because call.name is moved away with the call.
    std::string unknown = unknown_command_text(call.name);
    bool handled = c.handler && c.handler(std::move(call));
    if (!handled) c.reject_text(id, unknown);
}

// Messages without a numeric id are dropped silently, since there is no id to answer.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* jr, gpointer) {
    ShellCore& c = **g_core;
    JSCValue* msg = webkit_javascript_result_get_js_value(jr);
    auto idv = num_prop(msg, "id");
    if (!idv) return;
    auto id = static_cast<std::int64_t>(*idv);
    auto name = text_prop(msg, "name");
    if (!name) return c.reject_text(id, invalid_text_refusal("name"));
    JSCValue* args = jsc_value_object_get_property(msg, "args");
    // route_call applies the permissions for this window's label and decides whether the name is
    // refused, a shell operation or an application command.
    switch (route_call(c.ctx.permissions, c.label, *name)) {
        case CallRoute::refused_operation: c.reject_text(id, refused_operation_text(*name, c.label)); break;
        case CallRoute::shell_operation: run_operation(c, id, *name, args); break;
        case CallRoute::application_command: run_command(c, id, std::move(*name), args); break;
    }
    g_object_unref(args);
}

void on_scheme(WebKitURISchemeRequest* req, gpointer) {
    ShellCore& c = **g_core;
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* path = webkit_uri_scheme_request_get_path(req);
    std::optional<ServedAsset> asset;
    // Only URIs under ORIGIN are looked up; any other host or scheme path gets the 404 below.
    if (uri && g_str_has_prefix(uri, ORIGIN) && path) asset = c.ctx.assets.get(path);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // no-store makes every load ask this handler again instead of using a cached copy.
    soup_message_headers_append(h, "Cache-Control", "no-store");
    GBytes* bytes = nullptr;
    const char* mime = "text/plain";
    int status = 404;
    if (asset) {
        status = 200;
        bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
        // Points into asset, which stays in scope until the response is finished.
        mime = asset->mime_type.c_str();
        if (asset->mime_type == "text/html") {
            // HTML pages get a CSP that allows their own inline scripts, the bridge script and,
            // with the opener plugin, the opener script, each by hash.
            auto hashes = c.ctx.assets.inline_script_hashes(path);
            hashes.push_back(script_hash_source(BRIDGE_SCRIPT));
            if (c.opener) hashes.push_back(script_hash_source(OPENER_SCRIPT));
            soup_message_headers_append(h, "Content-Security-Policy",
                                        csp_with_script_hashes(c.ctx.content_security_policy, hashes).c_str());
        }
    } else {
        // 9 is the length of "not found"; the static bytes are never freed.
        bytes = g_bytes_new_static("not found", 9);
    }
    soup_message_headers_append(h, "Content-Type", mime);
    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(r, mime);
    webkit_uri_scheme_response_set_http_headers(r, h);
    webkit_uri_scheme_request_finish_with_response(req, r);
    g_object_unref(r);
    g_object_unref(s);
    g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    // The page stays on its own origin; links out go through the opener.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(d);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        if (!uri || !g_str_has_prefix(uri, ORIGIN)) {
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
    }
    return FALSE;
}

#ifdef TEST_AUTOMATION
// The single view serves every WebDriver request for a new view.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) { return (*g_core)->view; }
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* s, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "dovra");
    webkit_application_info_set_version(info, 1, 0, 1);
    webkit_automation_session_set_application_info(s, info);
    webkit_application_info_unref(info);
    g_signal_connect(s, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}
#endif

void create_window(ShellCore& c, const WindowOptions& o) {
    // A fresh context per window, so the scheme handler and security settings apply only to this
    // view.
    WebKitWebContext* wctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(wctx, SCHEME, on_scheme, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
    // Secure makes pages from the scheme a secure context; CORS-enabled lets them make
    // cross-origin requests to the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(sm, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, SCHEME);
#ifdef TEST_AUTOMATION
    if (c.automation) {
        webkit_web_context_set_automation_allowed(wctx, TRUE);
        g_signal_connect(wctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
#endif
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The detailed signal receives only messages posted to the "dovra" handler registered on the
    // next line.
    g_signal_connect(ucm, "script-message-received::dovra", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "dovra");
    auto add = [&](const char* src) {
        // Injected at document start into the top frame only, so the bridge exists before any page
        // script and frames get none.
        WebKitUserScript* s = webkit_user_script_new(src, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
    };
    add(BRIDGE_SCRIPT);
    if (c.opener) add(OPENER_SCRIPT);

#ifdef TEST_AUTOMATION
    // Construct-only: a view driven by a WebDriver session must be made so.
    gpointer obj = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                "is-controlled-by-automation", static_cast<gboolean>(c.automation), nullptr);
#else
    gpointer obj = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr);
#endif
    c.view = WEBKIT_WEB_VIEW(obj);
    // The view holds its own references to the context and content manager, so these are dropped
    // here.
    g_object_unref(wctx);
    g_object_unref(ucm);
    WebKitSettings* st = webkit_web_view_get_settings(c.view);
    webkit_settings_set_enable_developer_extras(st, FALSE);
    // Console messages go to stdout only when DOVRA_SHELL_CONSOLE is set, whatever its value.
    webkit_settings_set_enable_write_console_messages_to_stdout(st, g_getenv("DOVRA_SHELL_CONSOLE") != nullptr);
    // Colour channels 0–255 become 0–1: 255 gives 1.0, 128 about 0.502.
    GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, o.background.a / 255.0};
    webkit_web_view_set_background_color(c.view, &bg);
    g_signal_connect(c.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(c.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                         // A committed load is a new document whose handler ids do not match the
                         // old page's registrations.
                         if (ev == WEBKIT_LOAD_COMMITTED) (*g_core)->listeners.clear();  // a new document
                     }),
                     nullptr);
    g_signal_connect(c.view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer) -> gboolean {
                         auto& core = **g_core;
                         core.last_button = e->button;
                         core.last_x = static_cast<gint>(e->x_root);
                         core.last_y = static_cast<gint>(e->y_root);
                         core.last_time = e->time;
                         // FALSE lets the press continue to the page.
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(c.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                         // The page's window.close() reaches here; destroying the window runs the
                         // destroy handler below and ends the main loop.
                         if ((*g_core)->window) gtk_widget_destroy(GTK_WIDGET((*g_core)->window));
                     }),
                     nullptr);

    c.label = o.label;
    c.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(c.window, o.title.c_str());
    gtk_window_set_decorated(c.window, o.decorations);
    gtk_window_set_default_size(c.window, static_cast<gint>(o.width), static_cast<gint>(o.height));
    // The size request makes width × height the view's minimum, so the window cannot be made
    // smaller.
    gtk_widget_set_size_request(GTK_WIDGET(c.view), static_cast<gint>(o.width), static_cast<gint>(o.height));
    gtk_window_set_resizable(c.window, o.resizable);
    if (o.center) gtk_window_set_position(c.window, GTK_WIN_POS_CENTER);
    gtk_window_set_focus_on_map(c.window, o.focus);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: rgb(%u,%u,%u); }", o.background.r, o.background.g,
                  o.background.b);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(c.window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    const auto& icon = c.ctx.default_icon;
    // The icon is used only when the buffer holds exactly width × height × 4 bytes, e.g. 1024 for
    // 16 × 16.
    if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
        // The pixbuf reads icon.rgba in place with no destroy function, so ctx.default_icon must
        // stay unchanged while the window shows it.
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(c.window, pb);
        g_object_unref(pb);
    }
    g_signal_connect(c.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         (*g_core)->window = nullptr;
                         (*g_core)->view = nullptr;
                         // Quitting the loop returns app_builder_run from gtk_main into
                         // end_process(0).
                         gtk_main_quit();
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(c.window), GTK_WIDGET(c.view));
    gtk_widget_show(GTK_WIDGET(c.view));  // the window itself waits for window_show
    if (o.visible) gtk_widget_show(GTK_WIDGET(c.window));
    std::string url = std::string(ORIGIN) + o.url;
    webkit_web_view_load_uri(c.view, url.c_str());
}

gboolean on_instance_socket(gint fd, GIOCondition, gpointer) {
    // One connection per readiness event; the watch stays installed for later instances.
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return G_SOURCE_CONTINUE;
    std::string text;
    char buf[4096];
    // A small, bounded message; a peer that stalls is cut off by the timeout.
    timeval tv{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reading stops at EOF, error or timeout, or once 64 KiB has been collected, so the text is at
    // most 65536 + 4095 bytes.
    while (text.size() < 65536) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(conn);
    auto& c = **g_core;
    if (c.on_second) {
        // The text is split by parse_instance_message into arguments and working directory.
        auto [args, cwd] = gtk::parse_instance_message(text);
        ApplicationHandle app(*g_core);
        c.on_second(app, std::move(args), std::move(cwd));
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

ResolverState::~ResolverState() {
    // An answered call needs nothing; otherwise the page gets a rejection so its promise does not
    // wait forever.
    if (answered.load()) return;
    auto text = "command " + name + " ended without an answer";
    // Posted because the last reference may drop on any thread; the weak pointer turns it into
    // nothing once the core is gone.
    post_main([weak = core, id_ = id, text] {
        if (auto c = weak.lock()) c->reject_text(id_, text);
    });
}

void invoke_resolve(const CommandResolver& r, InvokeReply reply) {
    ResolverState* s = r.state();
    // exchange sets the flag and returns the old value, so only the first resolve sends an answer;
    // later ones return here.
    if (!s || s->answered.exchange(true)) return;
    auto weak = s->core;
    auto id = s->id;
    post_main([weak, id, reply = std::move(reply)]() mutable {
        auto c = weak.lock();
        if (!c) return;
        if (reply.ok()) {
            // An empty success value is sent as null.
            c->answer(id, true, reply.value().empty() ? "null" : reply.value());
        } else {
            c->reject_text(id, reply.error());
        }
    });
}

ManagedState<void> invoke_state_erased(const CommandCall& call, std::type_index type) {
    ShellCore* c = call.app.core();
    if (!c) return nullptr;
    return c->state.get_erased(type);
}

void app_exit(const ApplicationHandle&, int code) {
    // On the main thread the process ends at once; elsewhere the exit is queued behind earlier
    // main-thread work and this thread sleeps in pause() so the call never returns.
    if (g_main_context_is_owner(g_main_context_default())) end_process(code);
    post_main([code] { end_process(code); });
    while (true) pause();
}

void emit_event(const ApplicationHandle& app, std::string_view event, std::string payload_json) {
    std::weak_ptr<ShellCore> weak = app.shared();
    post_main([weak, ev = std::string(event), p = std::move(payload_json)] {
        // An empty payload is delivered as null.
        if (auto c = weak.lock()) c->deliver_event(ev, p.empty() ? "null" : p);
    });
}

void app_run_on_main_thread(const ApplicationHandle& app, std::function<void(ApplicationHandle&)> f) {
    std::weak_ptr<ShellCore> weak = app.shared();
    post_main([weak, f = std::move(f)] {
        if (auto c = weak.lock()) {
            // A fresh strong handle for the callback, made only if the core still exists.
            ApplicationHandle h(c);
            f(h);
        }
    });
}

std::optional<ShellWindow> get_webview_window(const ApplicationHandle& app, std::string_view label) {
    ShellCore* c = app.core();
    // There is a single window; it is found only when its label matches and it has not been
    // destroyed.
    if (!c || !c->window || c->label != label) return std::nullopt;
    return ShellWindow(app.shared(), std::string(label));
}

namespace {
GtkWindow* native_window(const ShellWindow& w) {
    ShellCore* c = w.core();
    // nullptr when the core is gone, the label differs, or the window has been destroyed.
    return c && c->label == w.label() ? c->window : nullptr;
}
ShellError no_window() { return ShellError{"window not found"}; }
}  // namespace

ShellResult<void*> window_hwnd(const ShellWindow& w) {
    GtkWindow* win = native_window(w);
    if (!win) return fail(no_window());
    // On this engine the handle is the GtkWindow pointer itself.
    return static_cast<void*>(win);
}

ShellResult<std::uint64_t> window_x11_id(const ShellWindow& w) {
    GtkWindow* win = native_window(w);
    if (!win) return fail(no_window());
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    // An unrealised window has no GdkWindow, and non-X11 displays such as Wayland have no XID;
    // both give 0.
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::uint64_t{0};
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
}

ShellResult<void> window_show(const ShellWindow& w) {
    GtkWindow* win = native_window(w);
    if (!win) return fail(no_window());
    gtk_widget_show(GTK_WIDGET(win));
    return {};
}

ShellResult<void> window_unminimize(const ShellWindow& w) {
    GtkWindow* win = native_window(w);
    if (!win) return fail(no_window());
    gtk_window_deiconify(win);
    return {};
}

ShellResult<void> window_set_focus(const ShellWindow& w) {
    GtkWindow* win = native_window(w);
    if (!win) return fail(no_window());
    // Presenting shows, raises and focuses the window.
    gtk_window_present(win);
    return {};
}

Plugin single_instance_plugin(SecondInstanceCallback callback) {
    return Plugin{Plugin::Kind::single_instance, std::move(callback)};
}
Plugin opener_plugin() { return Plugin{Plugin::Kind::opener, {}}; }

AppBuilder app_builder_new() { return AppBuilder{}; }
void app_builder_plugin(AppBuilder& b, Plugin p) { b.plugins.push_back(std::move(p)); }
void app_builder_setup(AppBuilder& b, SetupHook hook) { b.setup = std::move(hook); }
void app_builder_invoke_handler(AppBuilder& b, CommandHandler handler) { b.handler = std::move(handler); }

// Order matters: the single-instance check runs before GTK starts, g_core is set before the window
// because every callback reads it, and setup is posted so it runs once gtk_main is looping.
ShellResult<void> app_builder_run(AppBuilder&& b, AppContext&& context) {
    if (g_core) return fail(ShellError{"the application is already running"});
    auto core = std::make_shared<ShellCore>();
    core->ctx = std::move(context);
    core->state = std::move(b.state);
    core->handler = std::move(b.handler);
    core->setup = std::move(b.setup);
    for (auto& a : own_arguments()) {
        // --automation is always taken out of the application's arguments, but honoured only in
        // TEST_AUTOMATION builds.
        if (a == "--automation") {
#ifdef TEST_AUTOMATION
            core->automation = true;
#endif
            continue;
        }
        core->args.push_back(std::move(a));
    }
    bool single = false;
    for (auto& p : b.plugins) {
        if (p.kind == Plugin::Kind::opener) core->opener = true;
        if (p.kind == Plugin::Kind::single_instance) {
            single = true;
            core->on_second = std::move(p.on_second_instance);
        }
    }
    // Only the first configured window is created; an empty list refuses to start.
    if (core->ctx.windows.empty()) return fail(ShellError{"no window configured"});
    // A test session drives its own copy; it must never hand itself to a running launcher.
    if (single && !core->automation) {
        char cwd_buf[4096];
        std::string msg = getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
        // The message is the working directory followed by "|" and each argument: "/srv" with args
        // a and b gives "/srv|a|b".
        for (const auto& a : core->args) msg += "|" + a;
        std::string err;
        switch (gtk::acquire_instance(core->ctx.identifier, msg, core->instance, err)) {
            // On second this process ends with code 0 without opening a window.
            case gtk::InstanceOutcome::second: end_process(0);
            case gtk::InstanceOutcome::failed: return fail(ShellError{"single instance: " + err});
            case gtk::InstanceOutcome::first: break;
        }
    }
    if (!gtk_init_check(nullptr, nullptr)) return fail(ShellError{"cannot open the display"});
    g_core = new std::shared_ptr<ShellCore>(core);
    // Only a first instance has a listening socket; its watch feeds on_instance_socket.
    if (core->instance.listen_fd >= 0) g_unix_fd_add(core->instance.listen_fd, G_IO_IN, on_instance_socket, nullptr);
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) core->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    create_window(*core, core->ctx.windows.front());
    // The setup hook runs on the first turn of the main loop; a failing hook panics.
    post_main([] {
        auto& c = **g_core;
        if (!c.setup) return;
        ApplicationHandle app(*g_core);
        auto r = c.setup(app);
        if (!r) panic("setup hook failed: " + r.error().message);
    });
    gtk_main();
    // Reached after gtk_main_quit; the process ends here, so app_builder_run never returns
    // normally.
    end_process(0);
}

}  // namespace dovra::platform::shell
