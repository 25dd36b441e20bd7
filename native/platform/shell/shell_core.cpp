// The shell's toolkit-free part: the bridge protocol and its checks, the policy header, event
// order, resolvers, the single-instance message and the application's start. The engine behind it
// is the build's backend (gtk/ or win32/) or a test's fake.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "json/writer.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/bridge_text.hpp"
#include "shell/engine.hpp"

namespace dovra::platform::shell {

// Shared by one command's resolver copies. `answered` is set once, by whichever path answers
// first. If no path has answered by the time the state is destroyed, the destructor posts a
// rejection so the page's call still gets an answer.
struct ResolverState {
    std::weak_ptr<ShellCore> core;
    std::int64_t id = 0;
    std::string name;
    std::atomic<bool> answered{false};
    ~ResolverState();
};

namespace {

// Used wherever plain text has to go into a message as a JSON value, such as version strings and
// refusal texts.
std::string json_str(std::string_view s) {
    std::string o;
    json::write_string_escaped(o, s);
    return o;
}

// Maps the page's status word to the engine's state. Any other word, an empty one included, gives
// nullopt, and the call is refused with that word quoted.
std::optional<ProgressState> progress_state(std::string_view s) {
    if (s == "none") return ProgressState::none;
    if (s == "normal") return ProgressState::normal;
    if (s == "error") return ProgressState::error;
    return std::nullopt;
}

}  // namespace

// ---- protocol -----------------------------------------------------------------------------------

std::string answer_message(std::int64_t id, bool ok, std::string_view value_json) {
    // value_json is inserted as it is, so callers must pass valid JSON. For example, id 7, ok and
    // "null" give {"kind":"answer","id":7,"ok":true,"value":null}.
    return "{\"kind\":\"answer\",\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") +
           ",\"value\":" + std::string(value_json) + "}";
}

std::string event_message(std::int64_t handler, std::string_view event, std::string_view payload_json) {
    // The event name is escaped, but the payload is inserted raw, so the payload must already be
    // JSON.
    return "{\"kind\":\"event\",\"handler\":" + std::to_string(handler) + ",\"event\":" + json_str(event) +
           ",\"payload\":" + std::string(payload_json) + "}";
}

std::string instance_message(std::string_view cwd, const std::vector<std::string>& args) {
    // The working directory comes first and each argument follows a '|'. For example, C:\x with
    // arguments a and b gives C:\x|a|b, and no arguments gives the directory alone.
    std::string msg(cwd);
    for (const auto& a : args) msg += "|" + a;
    return msg;
}

std::pair<std::vector<std::string>, std::string> parse_instance_message(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits at every '|' and keeps empty pieces, so at least one part always exists and front()
    // below is valid. "C:\x|a|b" gives cwd C:\x and args a, b. Text with no bar gives only the
    // cwd.
    while (true) {
        auto bar = text.find('|', start);
        parts.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    std::string cwd = std::move(parts.front());
    parts.erase(parts.begin());
    return {std::move(parts), std::move(cwd)};
}

std::pair<std::vector<std::string>, bool> split_automation_argument(std::vector<std::string> raw) {
    bool automation = false;
    std::vector<std::string> out;
    // Drops every "--automation" wherever it stands, duplicates included, and reports whether any
    // was seen. The other arguments keep their order.
    for (auto& a : raw) {
        if (a == "--automation") {
            automation = true;
            continue;
        }
        out.push_back(std::move(a));
    }
    return {std::move(out), automation};
}

// ---- core ---------------------------------------------------------------------------------------

void ShellCore::post(std::function<void()> f) {
    bool was_empty = false;
    {
        std::lock_guard lock(queue_mutex_);
        // Read under the same lock as the push. Two posting threads therefore cannot both find the
        // queue empty, and a post that follows a drain always finds it empty and wakes the engine
        // again.
        was_empty = queue_.empty();
        queue_.push_back(std::move(f));
    }
    // One wake-up per batch: drain takes everything queued so far, in order.
    if (was_empty) engine_->wake();
}

void ShellCore::drain() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(queue_mutex_);
        // The batch is swapped out under the lock but run outside it. A task may then post further
        // tasks without deadlock; those land in the fresh queue, and the first of them triggers
        // its own wake-up.
        batch.swap(queue_);
    }
    for (auto& f : batch) f();
}

bool ShellCore::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void ShellCore::answer(std::int64_t id, bool ok, const std::string& value_json) {
    engine_->post_message(answer_message(id, ok, value_json));
}

void ShellCore::reject_text(std::int64_t id, std::string_view text) { answer(id, false, json_str(text)); }

void ShellCore::deliver_event(std::string_view name, const std::string& payload_json) {
    // Each listener registered for this exact name gets its own message, in registration order.
    // With no listener, nothing is sent.
    for (const auto& l : listeners_)
        if (l.event == name) engine_->post_message(event_message(l.handler, name, payload_json));
}

AppResponse ShellCore::serve(std::string_view uri) const {
    AppResponse r;
    // The default answer is a not-found body that is never cached. Only a found asset replaces the
    // body and sets status 200.
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body.assign({'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'});
    // Whatever the web view makes of the answer (a frame, a document), it runs under the page's
    // policy. Every request the engine cannot read gets this answer too.
    r.headers.emplace_back("Content-Security-Policy", ctx_.content_security_policy);
    const std::string_view origin = engine_->origin();
    if (!uri.starts_with(origin)) return r;
    std::string_view rest = uri.substr(origin.size());
    // Query and fragment are cut off. For example, origin + "index.html?x#y" looks up
    // "/index.html".
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::string path = "/" + std::string(rest);
    auto asset = ctx_.assets.get(path);
    if (!asset) return r;
    r.status = 200;
    r.body = std::move(asset->bytes);
    r.mime_type = asset->mime_type;
    // Removes the page-policy header added above. Only HTML gets a policy back, extended with
    // hashes; other assets go out without one.
    r.headers.pop_back();
    if (r.mime_type == "text/html") {
        auto hashes = ctx_.assets.inline_script_hashes(path);
        // The injected bridge script, and the opener's when that plugin is on, must match a hash
        // in the policy to run alongside the page's own inline scripts.
        hashes.push_back(script_hash_source(BRIDGE_SCRIPT));
        if (opener_) hashes.push_back(script_hash_source(OPENER_SCRIPT));
        r.headers.emplace_back("Content-Security-Policy", csp_with_script_hashes(ctx_.content_security_policy, hashes));
    }
    return r;
}

bool ShellCore::allows_navigation(std::string_view uri) const { return uri.starts_with(engine_->origin()); }

void ShellCore::on_page_call(std::string_view message_json) {
    auto msg = parse_bridge_value(message_json);
    if (!msg) return;
    auto idv = msg->number_member("id");
    // A message without a numeric id is dropped silently, since there is no id to answer. From
    // here on, every path answers.
    if (!idv) return;
    auto id = static_cast<std::int64_t>(*idv);
    auto name = msg->text_member("name");
    if (!name) return reject_text(id, invalid_text_refusal("name"));
    const BridgeValue* args = msg->member("args");
    // The permissions and this window's label decide whether the name is refused, run by the
    // shell, or passed to the application.
    switch (route_call(ctx_.permissions, label_, *name)) {
        case CallRoute::refused_operation: reject_text(id, refused_operation_text(*name, label_)); break;
        case CallRoute::shell_operation: run_operation(id, *name, args); break;
        case CallRoute::application_command: run_command(id, std::move(*name), args); break;
    }
}

// The shell's own operations; `name` has passed the permission check.
void ShellCore::run_operation(std::int64_t id, const std::string& name, const BridgeValue* args) {
    static const BridgeValue none;
    // A missing args is treated as an empty value, so the member lookups below find nothing
    // instead of dereferencing null.
    const BridgeValue& a = args ? *args : none;
    if (name == op::app_version) return answer(id, true, json_str(ctx_.version));
    if (name == op::app_name) return answer(id, true, json_str(ctx_.product_name));
    if (name == op::app_identifier) return answer(id, true, json_str(ctx_.identifier));
    if (name == op::event_listen || name == op::event_unlisten) {
        auto ev = a.text_member("event");
        if (!ev) return reject_text(id, invalid_text_refusal("event"));
        auto h = a.number_member("handler");
        if (ev->empty() || !h) return reject_text(id, "invalid listener arguments");
        auto hid = static_cast<std::int64_t>(*h);
        // A handler id has at most one listener. Listen replaces any earlier registration of that
        // id, and unlisten removes it. Listen answers with the id, unlisten with null.
        std::erase_if(listeners_, [&](const Listener& l) { return l.handler == hid; });
        if (name == op::event_listen) listeners_.push_back(Listener{std::move(*ev), hid});
        return answer(id, true, name == op::event_listen ? std::to_string(hid) : "null");
    }
    if (name == op::event_emit) {
        auto ev = a.text_member("event");
        if (!ev) return reject_text(id, invalid_text_refusal("event"));
        const BridgeValue* p = a.member("payload");
        // The emitting call is answered before the event goes out. The emitting page's own
        // listeners receive the event too.
        answer(id, true, "null");
        return deliver_event(*ev, p ? p->json : "null");
    }
    // The remaining operations act on the window, so without one they are refused here.
    if (!engine_->has_window()) return reject_text(id, "window not found");
    auto window_op = [&](WindowOp o) {
        auto r = engine_->window_op(o);
        if (!r) return reject_text(id, r.error().message);
        answer(id, true, "null");
    };
    if (name == op::window_close) {
        // Answered first: the page may be gone once the window closes.
        answer(id, true, "null");
        (void)engine_->window_op(WindowOp::close);
        return;
    }
    if (name == op::window_minimize) return window_op(WindowOp::minimize);
    if (name == op::window_start_dragging) return window_op(WindowOp::start_dragging);
    if (name == op::window_hide) return window_op(WindowOp::hide);
    if (name == op::window_set_progress_bar) {
        auto status = a.text_member("status");
        if (!status) return reject_text(id, invalid_text_refusal("status"));
        auto state = progress_state(*status);
        if (!state) return reject_text(id, "unknown progress status: " + *status);
        double progress = a.number_member("progress").value_or(0.0);
        // The negated test also turns NaN into 0. So -5 and NaN become 0, 150 becomes 100, and
        // 42.7 is truncated to 42.
        if (!(progress >= 0.0)) progress = 0.0;
        if (progress > 100.0) progress = 100.0;
        engine_->set_progress(*state, static_cast<std::uint64_t>(progress));
        return answer(id, true, "null");
    }
    if (name == op::window_is_visible) return answer(id, true, engine_->window_visible() ? "true" : "false");
    if (name == op::window_inner_size) {
        auto [w, h] = engine_->window_inner_size();
        return answer(id, true, "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}");
    }
    if (name == op::window_set_size) {
        const BridgeValue* size = a.member("size");
        auto w = size ? size->number_member("width") : std::nullopt;
        auto h = size ? size->number_member("height") : std::nullopt;
        if (!w || !h) return reject_text(id, "invalid size");
        // Width and height arrive as JSON numbers and are truncated to int here.
        engine_->window_set_size(static_cast<int>(*w), static_cast<int>(*h));
        return answer(id, true, "null");
    }
    // Without the opener plugin this branch is skipped and the call ends as an unknown command.
    if (name == op::opener_open_url && opener_) {
        auto url = a.text_member("url");
        if (!url) return reject_text(id, invalid_text_refusal("url"));
        // The URL must pass the permission check before the engine is asked to open it.
        if (!opener_url_allowed(ctx_.permissions, *url)) return reject_text(id, refused_url_text(*url));
        auto r = engine_->open_url(*url);
        if (!r) return reject_text(id, r.error().message);
        return answer(id, true, "null");
    }
    reject_text(id, unknown_command_text(name));
}

// An application command: handed to the command handler, which answers through the resolver.
void ShellCore::run_command(std::int64_t id, std::string name, const BridgeValue* args) {
    // Anything but an object (missing, an array, a number) reaches the handler as {}.
    std::string args_json = args && args->kind == BridgeValue::Kind::object ? args->json : "{}";
    auto rs = std::make_shared<ResolverState>();
    rs->core = weak_from_this();
    rs->id = id;
    rs->name = name;
    CommandCall call{std::move(name), std::move(args_json), label_, ApplicationHandle(shared_from_this()),
                     CommandResolver(rs)};
    // Computed before the call is moved into the handler, which takes call.name with it.
    std::string unknown = unknown_command_text(call.name);
    // With no handler set, handled is false and the call is refused as unknown.
    bool handled = handler_ && handler_(std::move(call));
    // A call the handler did not take has one answer, "not found"; the resolver must not add its own.
    if (!handled) {
        // Marking the state answered stops the resolver's destructor from posting a second
        // rejection.
        rs->answered = true;
        reject_text(id, unknown);
    }
}

ResolverState::~ResolverState() {
    if (answered.load()) return;
    auto c = core.lock();
    if (!c) return;
    // Posted rather than answered directly, because the state can be destroyed on any thread. The
    // core is locked again on the main loop, so a core that ended meanwhile gets nothing.
    c->post([weak = core, id_ = id, text = "command " + name + " ended without an answer"] {
        if (auto k = weak.lock()) k->reject_text(id_, text);
    });
}

void ShellCore::deliver_instance_message(const std::string& text) {
    // Without a single-instance callback, the message is dropped.
    if (!on_second_) return;
    auto [a, cwd] = parse_instance_message(text);
    ApplicationHandle app(shared_from_this());
    on_second_(app, std::move(a), std::move(cwd));
}

// ---- the public interface -----------------------------------------------------------------------

void invoke_resolve(const CommandResolver& r, InvokeReply reply) {
    ResolverState* s = r.state();
    // exchange lets only the first resolve through. Later resolves, and the destructor's fallback,
    // find answered already set and do nothing.
    if (!s || s->answered.exchange(true)) return;
    auto c = s->core.lock();
    if (!c) return;
    c->post([weak = s->core, id = s->id, reply = std::move(reply)]() mutable {
        auto k = weak.lock();
        if (!k) return;
        if (reply.ok()) {
            // An empty reply value is sent as null.
            k->answer(id, true, reply.value().empty() ? "null" : reply.value());
        } else {
            k->reject_text(id, reply.error());
        }
    });
}

ManagedState<void> invoke_state_erased(const CommandCall& call, std::type_index type) {
    ShellCore* c = call.app.core();
    if (!c) return nullptr;
    return c->state(type);
}

void app_exit(const ApplicationHandle& app, int code) {
    std::shared_ptr<ShellCore> c = app.shared();
    if (!c) panic("app_exit without an application");
    // On the main thread the process ends here. From any other thread the exit is queued for the
    // main loop, and this thread sleeps forever, so the call never returns to its caller.
    if (c->on_main_thread()) c->engine().exit_process(code);
    c->post([c, code] { c->engine().exit_process(code); });
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

void emit_event(const ApplicationHandle& app, std::string_view event, std::string payload_json) {
    auto c = app.shared();
    if (!c) return;
    // The payload is delivered on the main thread, and an empty payload becomes null.
    c->post([weak = std::weak_ptr<ShellCore>(c), ev = std::string(event), p = std::move(payload_json)] {
        if (auto k = weak.lock()) k->deliver_event(ev, p.empty() ? "null" : p);
    });
}

void app_run_on_main_thread(const ApplicationHandle& app, std::function<void(ApplicationHandle&)> f) {
    auto c = app.shared();
    if (!c) return;
    // f runs on the main thread with a fresh handle, and only if the core still exists then.
    c->post([weak = std::weak_ptr<ShellCore>(c), f = std::move(f)] {
        if (auto k = weak.lock()) {
            ApplicationHandle h(k);
            f(h);
        }
    });
}

std::optional<ShellWindow> get_webview_window(const ApplicationHandle& app, std::string_view label) {
    ShellCore* c = app.core();
    // The core holds one window, so only its own label is found.
    if (!c || !c->engine().has_window() || c->label() != label) return std::nullopt;
    return ShellWindow(app.shared(), std::string(label));
}

namespace {
ShellResult<void> on_window(const ShellWindow& w, WindowOp o) {
    ShellCore* c = w.core();
    // A ShellWindow whose label differs from the core's is treated as missing.
    if (!c || c->label() != w.label() || !c->engine().has_window()) return fail(ShellError{"window not found"});
    return c->engine().window_op(o);
}
}  // namespace

ShellResult<void> window_show(const ShellWindow& w) { return on_window(w, WindowOp::show); }
ShellResult<void> window_unminimize(const ShellWindow& w) { return on_window(w, WindowOp::unminimize); }
ShellResult<void> window_set_focus(const ShellWindow& w) { return on_window(w, WindowOp::focus); }

Plugin single_instance_plugin(SecondInstanceCallback callback) {
    return Plugin{Plugin::Kind::single_instance, std::move(callback)};
}
Plugin opener_plugin() { return Plugin{Plugin::Kind::opener, {}}; }

AppBuilder app_builder_new() { return AppBuilder{}; }
// Plugins accumulate. A later setup hook or handler replaces an earlier one.
void app_builder_plugin(AppBuilder& b, Plugin p) { b.plugins.push_back(std::move(p)); }
void app_builder_setup(AppBuilder& b, SetupHook hook) { b.setup = std::move(hook); }
void app_builder_invoke_handler(AppBuilder& b, CommandHandler handler) { b.handler = std::move(handler); }

ShellResult<std::shared_ptr<ShellCore>> shell_core_start(AppBuilder&& b, AppContext&& context,
                                                         std::unique_ptr<Engine> engine) {
    auto core = std::make_shared<ShellCore>(std::move(engine));
    ShellCore& c = *core;
    // The engine calls back into the core through this raw pointer.
    c.engine_->core = core.get();
    c.main_thread_ = std::this_thread::get_id();
    c.ctx_ = std::move(context);
    c.state_ = std::move(b.state);
    c.handler_ = std::move(b.handler);
    c.setup_ = std::move(b.setup);
    auto [args, automation] = split_automation_argument(c.engine_->arguments());
    c.args_ = std::move(args);
    // Automation is on only when it was requested and the engine supports it.
    c.automation_ = automation && c.engine_->supports_automation();
    c.engine_->set_automation(c.automation_);
    bool single = false;
    for (auto& p : b.plugins) {
        if (p.kind == Plugin::Kind::opener) c.opener_ = true;
        if (p.kind == Plugin::Kind::single_instance) {
            single = true;
            // With several single-instance plugins, the last callback wins.
            c.on_second_ = std::move(p.on_second_instance);
        }
    }
    if (c.ctx_.windows.empty()) return fail(ShellError{"no window configured"});
    // A test session drives its own copy; it must never hand itself to a running launcher.
    if (single && !c.automation_) {
        std::string err;
        std::weak_ptr<ShellCore> weak = core;
        // The callback holds only a weak reference, so it does not keep the core alive.
        auto on_message = [weak](std::string text) {
            auto k = weak.lock();
            if (!k || !k->on_second_) return;
            // Until the setup hook has run the window is not ready to be shown: held till then.
            if (!k->setup_done_) return k->held_instance_messages_.push_back(std::move(text));
            k->deliver_instance_message(text);
        };
        // The first copy registers under the identifier. A later copy sends it this copy's working
        // directory and arguments.
        switch (c.engine_->acquire_instance(c.ctx_.identifier, instance_message(c.engine_->working_directory(), c.args_),
                                            on_message, err)) {
            // A second copy has handed over its message and ends here with code 0.
            case InstanceOutcome::second: c.engine_->exit_process(0);
            case InstanceOutcome::failed:
                // Two copies may then run side by side; refusing to start would be worse.
                std::fprintf(stderr, "dovra: single instance: %s; starting without it\n", err.c_str());
                std::fflush(stderr);
                break;
            case InstanceOutcome::first: break;
        }
    }
    // Runs only after the instance check, so a second copy never starts the engine.
    if (auto r = c.engine_->init(); !r) return fail(std::move(r).error());
    // Only the first configured window is created, and its label becomes the core's label.
    const WindowOptions& o = c.ctx_.windows.front();
    c.label_ = o.label;
    std::vector<std::string_view> scripts{BRIDGE_SCRIPT};
    if (c.opener_) scripts.push_back(OPENER_SCRIPT);
    if (auto r = c.engine_->create_window(o, c.ctx_.default_icon, scripts); !r) return fail(std::move(r).error());
    c.engine_->load(std::string(c.engine_->origin()) + o.url);
    // The setup hook is queued, so it runs on the first drain of the engine's loop, after the
    // window exists and its page has started loading. A failing hook panics.
    c.post([weak = std::weak_ptr<ShellCore>(core)] {
        auto k = weak.lock();
        if (!k) return;
        if (k->setup_) {
            ApplicationHandle app(k);
            auto r = k->setup_(app);
            if (!r) panic("setup hook failed: " + r.error().message);
        }
        k->setup_done_ = true;
        // The held list is emptied before delivery. Any message that arrives afterwards goes
        // straight through, since setup_done_ is already set.
        for (const auto held = std::exchange(k->held_instance_messages_, {}); const auto& text : held) k->deliver_instance_message(text);
    });
    return core;
}

}  // namespace dovra::platform::shell
