// The GTK 3 + WebKitGTK 4.1 engine: the page is served from dovra://app/, calls come in through the
// "dovra" script message handler and messages go back through webkit_web_view_evaluate_javascript,
// always from the main thread.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "shell/bridge_text.hpp"
#include "shell/engine.hpp"
#include "shell/gtk/native_window.hpp"
#include "shell/gtk/single_instance.hpp"

// The process environment, passed to posix_spawnp so xdg-open starts with it.
extern char** environ;

namespace dovra::platform::shell {

namespace {

// Registered on the web context in create_window and marked secure and CORS-enabled there; ORIGIN
// uses the same scheme, so the start page and its resources reach on_scheme.
constexpr const char* SCHEME = "dovra";
constexpr std::string_view ORIGIN = "dovra://app/";

// A page string, taken whole. JavaScriptCore hands over UTF-8 with its length, but its conversion
// stops at an unpaired surrogate ("a\uD800b" comes out as "a"), so the bytes are checked against
// the string's own length in UTF-16 code units. Where the engine has String.prototype.isWellFormed
// its answer counts too: a conversion that put U+FFFD in the surrogate's place would keep the
// length. Both run in the engine's context of the message, which the page cannot reach.
std::optional<std::string> whole_text(JSCValue* v) {
    // utf8 below points into these bytes, so bridge_text_from_utf8 must copy them before the
    // g_bytes_unref at the end.
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string_view utf8(data ? data : "", data ? size : 0);
    JSCValue* length = jsc_value_object_get_property(v, "length");
    // A length that is not a number becomes -1, which refuses the text below.
    const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : -1.0;
    g_object_unref(length);
    // Only an explicit false from isWellFormed marks the text ill-formed; when the method is
    // missing, the length check alone decides.
    JSCValue* well_formed = jsc_value_object_invoke_method(v, "isWellFormed", G_TYPE_NONE);
    const bool ill_formed = well_formed && jsc_value_is_boolean(well_formed) && !jsc_value_to_boolean(well_formed);
    if (well_formed) g_object_unref(well_formed);
    // Clears the exception a missing method leaves behind, so it does not stay pending for the
    // next call in this context.
    jsc_context_clear_exception(jsc_value_get_context(v));  // an engine without the method
    std::optional<std::string> out;
    if (!ill_formed && units >= 0.0) out = bridge_text_from_utf8(utf8, static_cast<std::size_t>(units));
    g_bytes_unref(bytes);
    return out;
}

// The JSON text of a page value, made by the engine's JSON.stringify in the message's context and
// taken whole (it escapes NULs and unpaired surrogates); nothing for a value without one
// (undefined, a cycle).
std::optional<std::string> json_of(JSCValue* v) {
    JSCContext* ctx = jsc_value_get_context(v);
    JSCValue* json = jsc_context_get_value(ctx, "JSON");
    // A cycle makes stringify throw, which is cleared below; for undefined it returns a
    // non-string, so both give no text.
    JSCValue* text = jsc_value_object_invoke_method(json, "stringify", JSC_TYPE_VALUE, v, G_TYPE_NONE);
    jsc_context_clear_exception(ctx);
    std::optional<std::string> out;
    // The JSON text goes through the same whole-text check as any page string.
    if (text && jsc_value_is_string(text)) out = whole_text(text);
    if (text) g_object_unref(text);
    g_object_unref(json);
    return out;
}

std::optional<std::string> json_of_member(JSCValue* obj, const char* name) {
    // A message that is not an object yields no members at all, so on_message drops it for lack of
    // an id.
    if (!jsc_value_is_object(obj)) return std::nullopt;
    // An absent member reads as undefined, and json_of gives nothing for it.
    JSCValue* v = jsc_value_object_get_property(obj, name);
    auto out = json_of(v);
    g_object_unref(v);
    return out;
}

std::vector<std::string> own_arguments() {
    // The kernel's copy of the command line, each argument ending in a NUL; if it cannot be read,
    // the list is empty.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        // Example: "prog\0-x\0\0" splits into "prog", "-x" and "", because an empty argument still
        // has its own NUL; the last NUL moves start past the end.
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    // Drops the program name, as Engine::arguments promises.
    if (!out.empty()) out.erase(out.begin());
    return out;
}

class GtkEngine final : public Engine {
public:
    std::vector<std::string> arguments() override { return own_arguments(); }
    std::string working_directory() override {
        char buf[4096];
        // A directory path longer than the buffer makes getcwd fail, and the result is then "".
        return getcwd(buf, sizeof buf) ? buf : "";
    }
#ifdef TEST_AUTOMATION
    bool supports_automation() const override { return true; }
#endif
    // Read only in create_window, so it takes effect only when set before the window is made.
    void set_automation(bool on) override { automation_ = on; }

    InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message,
                                     std::function<void(std::string)> on_message, std::string& error) override {
        // Stored before the guard is taken, so a connection accepted later always finds the
        // callback.
        on_instance_ = std::move(on_message);
        return gtk::acquire_instance(identifier, message, instance_, error);
    }

    ShellResult<void> init() override {
        if (!gtk_init_check(nullptr, nullptr)) return fail(ShellError{"cannot open the display"});
        // Watches the listening socket only when acquire_instance left one open, so init has to
        // run after acquire_instance.
        if (instance_.listen_fd >= 0) g_unix_fd_add(instance_.listen_fd, G_IO_IN, on_instance_socket, this);
        // Without a session bus address, or if connecting fails, bus_ stays null and set_progress
        // does nothing.
        if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        return {};
    }

    std::string_view origin() const override { return ORIGIN; }
    ShellResult<void> create_window(const WindowOptions& o, const WindowIcon& icon,
                                    const std::vector<std::string_view>& scripts) override;
    void load(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }

    void post_message(const std::string& json) override {
        if (!view_) return;
        // The JSON is placed as the argument expression of receive; the guard keeps a document
        // whose bridge is not yet set up from throwing.
        std::string js = "window.__BRIDGE_INTERNALS__&&__BRIDGE_INTERNALS__.receive(" + json + ")";
        webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    bool has_window() const override { return window_ != nullptr; }
    ShellResult<void> window_op(WindowOp op) override {
        // Every op below needs the window, so after it is destroyed each one fails the same way.
        if (!window_) return fail(ShellError{"window not found"});
        switch (op) {
            case WindowOp::show: gtk_widget_show(GTK_WIDGET(window_)); break;
            case WindowOp::hide: gtk_widget_hide(GTK_WIDGET(window_)); break;
            case WindowOp::unminimize: gtk_window_deiconify(window_); break;
            case WindowOp::focus: gtk_window_present(window_); break;
            case WindowOp::close: gtk_window_close(window_); break;
            case WindowOp::minimize: gtk_window_iconify(window_); break;
            case WindowOp::start_dragging:
                // Uses the last press recorded by the view's button-press-event handler; before
                // any press this is button 1 at 0,0 with GDK_CURRENT_TIME.
                gtk_window_begin_move_drag(window_, static_cast<gint>(last_button_), last_x_, last_y_, last_time_);
                break;
        }
        return {};
    }
    bool window_visible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
    std::pair<int, int> window_inner_size() const override {
        int w = 0, h = 0;
        // With no window the size is 0 by 0.
        if (window_) gtk_window_get_size(window_, &w, &h);
        return {w, h};
    }
    void window_set_size(int width, int height) override {
        if (window_) gtk_window_resize(window_, width, height);
    }
    // The desktop's launcher-entry progress, when there is a session bus.
    void set_progress(ProgressState state, std::uint64_t percent) override {
        if (!bus_) return;
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        // The launcher takes a fraction: 45 percent is sent as 0.45; the state none hides the bar
        // and error marks the entry urgent.
        g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(static_cast<double>(percent) / 100.0));
        g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(state != ProgressState::none));
        g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(state == ProgressState::error));
        std::string app_uri = "application://" + core->context().identifier + ".desktop";
        g_dbus_connection_emit_signal(bus_, nullptr, "/com/canonical/unity/launcherentry/dovra",
                                      "com.canonical.Unity.LauncherEntry", "Update",
                                      g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
        // Sends the signal now rather than on a later turn of the loop.
        g_dbus_connection_flush(bus_, nullptr, nullptr, nullptr);
    }
    ShellResult<void> open_url(const std::string& url) override {
        // Started directly, never through a shell: the URL is one argument, whatever it holds.
        char prog[] = "xdg-open";
        std::string arg = url;
        // argv needs writable strings, so the URL is copied into arg.
        char* argv[] = {prog, arg.data(), nullptr};
        pid_t pid = 0;
        // posix_spawnp returns its error number instead of setting errno, so rc goes to strerror.
        int rc = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
        if (rc != 0) return fail(ShellError{std::string("failed to start xdg-open: ") + std::strerror(rc)});
        // Reaps the child when it exits, from the main loop, so no zombie is left behind.
        g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
        return {};
    }

    void wake() override {
        // g_idle_add is safe from any thread and runs its sources in the order they were added.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer d) -> gboolean {
                static_cast<GtkEngine*>(d)->core->drain();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
    void run_loop() override { gtk_main(); }
    void end_process(int code) override {
        // _exit skips the flushing that exit would do, so buffered output is written out here
        // first.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }

    // Read by window_gtk through g_engine; null once the window is destroyed.
    GtkWindow* window() const { return window_; }

private:
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* jr, gpointer self);
    static void on_scheme(WebKitURISchemeRequest* req, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_instance_socket(gint fd, GIOCondition, gpointer self);
#ifdef TEST_AUTOMATION
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* s, gpointer self);
#endif

    bool automation_ = false;
    gtk::InstanceGuard instance_;
    std::function<void(std::string)> on_instance_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Details of the last button press in the view, used by start_dragging.
    guint last_button_ = 1;
    gint last_x_ = 0, last_y_ = 0;
    guint32 last_time_ = GDK_CURRENT_TIME;
    // The session bus for launcher progress; null when there is none.
    GDBusConnection* bus_ = nullptr;
};

// Set by make_engine; window_gtk only answers for a core whose engine is this one.
GtkEngine* g_engine = nullptr;  // the process's one engine, for native_window.hpp

// The call as the JSON text of {id, name, args}, each part made whole by the engine's JSON.stringify.
void GtkEngine::on_message(WebKitUserContentManager*, WebKitJavascriptResult* jr, gpointer self) {
    // Example: a page posting {id: 3, name: "x", args: {a: 1}} becomes
    // {"id":3,"name":"x","args":{"a":1}}.
    auto* e = static_cast<GtkEngine*>(self);
    JSCValue* msg = webkit_javascript_result_get_js_value(jr);
    auto id = json_of_member(msg, "id");
    // Without an id no answer could reach the page, so the message is dropped.
    if (!id) return;
    std::string call = "{\"id\":" + *id;
    // A name with no JSON form is left out, so the core sees the call without one.
    if (auto name = json_of_member(msg, "name")) call += ",\"name\":" + *name;
    // Arguments that have no JSON form (a cycle) are taken as none.
    call += ",\"args\":" + json_of_member(msg, "args").value_or("{}") + "}";
    e->core->on_page_call(call);
}

void GtkEngine::on_scheme(WebKitURISchemeRequest* req, gpointer self) {
    auto* e = static_cast<GtkEngine*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    // A request with no URI is served as "".
    AppResponse res = e->core->serve(uri ? uri : "");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : res.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    // Content-Type goes last, after the core's headers, which never include it.
    soup_message_headers_append(h, "Content-Type", res.mime_type.c_str());
    GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, static_cast<gint64>(g_bytes_get_size(bytes)));
    // The reason text is "OK" for 200 and "Not Found" for every other status.
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(res.status), res.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(r, res.mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(r, h);
    webkit_uri_scheme_request_finish_with_response(req, r);
    g_object_unref(r);
    g_object_unref(s);
    g_bytes_unref(bytes);
}

gboolean GtkEngine::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer self) {
    auto* e = static_cast<GtkEngine*>(self);
    // The page stays on its own origin; links out go through the opener.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(d);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        if (!uri || !e->core->allows_navigation(uri)) {
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
    }
    return FALSE;
}

gboolean GtkEngine::on_instance_socket(gint fd, GIOCondition, gpointer self) {
    auto* e = static_cast<GtkEngine*>(self);
    // SOCK_CLOEXEC keeps the connection from passing into a spawned xdg-open.
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return G_SOURCE_CONTINUE;
    std::string text;
    char buf[4096];
    // A small, bounded message; a peer that stalls is cut off by the timeout.
    timeval tv{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reads until end of file, an error or the one-second timeout; the text can pass 65536 by up
    // to one buffer before the loop stops. Example: a peer that writes two chunks and closes gets
    // both appended.
    while (text.size() < 65536) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(conn);
    // A message cut short or empty is still handed over as it is.
    if (e->on_instance_) e->on_instance_(std::move(text));
    return G_SOURCE_CONTINUE;
}

#ifdef TEST_AUTOMATION
void GtkEngine::on_automation_started(WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "dovra");
    webkit_application_info_set_version(info, 1, 0, 1);
    webkit_automation_session_set_application_info(s, info);
    webkit_application_info_unref(info);
    g_signal_connect(s, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                         // The session drives the one existing view instead of a new one.
                         return static_cast<GtkEngine*>(d)->view_;
                     }),
                     self);
}
#endif

ShellResult<void> GtkEngine::create_window(const WindowOptions& o, const WindowIcon& icon,
                                           const std::vector<std::string_view>& scripts) {
    // Built in this order: a context serving the scheme, a content manager with the message
    // handler and scripts, the view, and then the window that holds it.
    WebKitWebContext* wctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(wctx, SCHEME, on_scheme, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, SCHEME);
#ifdef TEST_AUTOMATION
    if (automation_) {
        webkit_web_context_set_automation_allowed(wctx, TRUE);
        g_signal_connect(wctx, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The signal name carries the handler name "dovra", the name the bridge script looks up under
    // window.webkit.messageHandlers.
    g_signal_connect(ucm, "script-message-received::dovra", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "dovra");
    for (std::string_view src : scripts) {
        std::string text(src);
        // Scripts go into the top frame only, at document start, in the order given, so
        // OPENER_SCRIPT can follow BRIDGE_SCRIPT.
        WebKitUserScript* s = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
    }

#ifdef TEST_AUTOMATION
    // Construct-only: a view driven by a WebDriver session must be made so.
    gpointer obj = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                "is-controlled-by-automation", static_cast<gboolean>(automation_), nullptr);
#else
    gpointer obj = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr);
#endif
    view_ = WEBKIT_WEB_VIEW(obj);
    g_object_unref(wctx);
    g_object_unref(ucm);
    WebKitSettings* st = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(st, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(st, g_getenv("DOVRA_SHELL_CONSOLE") != nullptr);
    // Channels of 0 to 255 become fractions: 128 gives about 0.502.
    GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, o.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &bg);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
                         // A committed load is a new document whose bridge has no handlers, so the
                         // core drops the old listeners.
                         if (ev == WEBKIT_LOAD_COMMITTED) static_cast<GtkEngine*>(d)->core->on_new_document();
                     }),
                     this);
    g_signal_connect(view_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* ev, gpointer d) -> gboolean {
                         auto* e = static_cast<GtkEngine*>(d);
                         e->last_button_ = ev->button;
                         e->last_x_ = static_cast<gint>(ev->x_root);
                         e->last_y_ = static_cast<gint>(ev->y_root);
                         e->last_time_ = ev->time;
                         // FALSE lets the page still receive the press.
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                         auto* e = static_cast<GtkEngine*>(d);
                         // A page's window.close() destroys the window, which runs the destroy
                         // handler below.
                         if (e->window_) gtk_widget_destroy(GTK_WIDGET(e->window_));
                     }),
                     this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, o.title.c_str());
    gtk_window_set_decorated(window_, o.decorations);
    gtk_window_set_default_size(window_, static_cast<gint>(o.width), static_cast<gint>(o.height));
    // The size request keeps the view, and so the window, from shrinking below the given size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<gint>(o.width), static_cast<gint>(o.height));
    gtk_window_set_resizable(window_, o.resizable);
    if (o.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_focus_on_map(window_, o.focus);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: rgb(%u,%u,%u); }", o.background.r, o.background.g,
                  o.background.b);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The icon is used only when rgba holds exactly width × height × 4 bytes: 16 by 16 needs 1024.
    if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(window_, pb);
        g_object_unref(pb);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         auto* e = static_cast<GtkEngine*>(d);
                         // Clearing both pointers makes later calls see no window, and quitting
                         // the loop lets run_loop return.
                         e->window_ = nullptr;
                         e->view_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));  // the window itself waits for window_show
    // With visible set, the window shows at once instead of waiting for a show op.
    if (o.visible) gtk_widget_show(GTK_WIDGET(window_));
    return {};
}

}  // namespace

std::unique_ptr<Engine> make_engine() {
    auto e = std::make_unique<GtkEngine>();
    // The last engine made is the one native window lookups find.
    g_engine = e.get();
    return e;
}

ShellResult<GtkWindow*> window_gtk(const ShellWindow& w) {
    ShellCore* c = w.core();
    // Fails unless the window's core runs on this engine, its label is the core's label and the
    // GTK window still exists.
    if (!c || !g_engine || &c->engine() != g_engine || c->label() != w.label() || !g_engine->window())
        return fail(ShellError{"window not found"});
    return g_engine->window();
}

ShellResult<std::uint64_t> window_x11_id(const ShellWindow& w) {
    auto win = window_gtk(w);
    if (!win) return fail(std::move(win).error());
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(*win));
    // A GDK window that is not an X11 window, or a widget not yet realized, gives 0 instead of an
    // error.
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::uint64_t{0};
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
}

}  // namespace dovra::platform::shell
