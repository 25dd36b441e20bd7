// The shell core through a fake engine: no window, no toolkit. The fake records what the core asks
// of it; the test thread is the main thread and turns the event loop by hand (drain).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge_message.hpp"
#include "shell/bridge_scripts.hpp"
#include "launcher_context.hpp"
#include "shell/engine.hpp"

namespace sh = dovra::platform::shell;
using namespace std::string_literals;

namespace {

// Records every request the core makes in public fields so a test can read them back afterwards,
// and draws nothing. Because run_loop is empty, the test turns the loop itself with core->drain().
// The fields with defaults (argv, cwd, automation_build, outcome) are set before the engine is
// handed to shell_core_start. After that the test reaches it only through the plain pointer
// `fake`.
struct FakeEngine final : sh::Engine {
    std::vector<std::string> argv;
    std::string cwd = "/work/dir";
    bool automation_build = false;
    bool automation = false;
    sh::InstanceOutcome outcome = sh::InstanceOutcome::first;
    // Example from the first test: identifier "com.dovra.launcher" and message "/work/dir|--flag|b
    // c" are stored as "com.dovra.launcher /work/dir|--flag|b c".
    std::vector<std::string> instance_calls;  // identifier + " " + message
    // The callback the core handed over. Tests call it directly to act as a later start delivering
    // its message.
    std::function<void(std::string)> on_instance;
    bool window = false;
    // Lets a test that builds its own engine and keeps no `fake` pointer still see whether
    // create_window ran.
    bool* window_made = nullptr;  // outlives the engine
    bool visible = false;
    sh::WindowOptions options;
    // Compared with sh::BRIDGE_SCRIPT and sh::OPENER_SCRIPT, in that order, right after start.
    std::vector<std::string_view> scripts;
    std::vector<std::string> loaded;
    std::vector<std::string> to_page;
    std::vector<sh::WindowOp> ops;
    std::vector<std::pair<sh::ProgressState, std::uint64_t>> progress;
    std::vector<std::string> opened;
    // Atomic because wake() is reached from worker threads while they emit events. The event test
    // only checks that the count rose while those threads posted.
    std::atomic<int> wakes{0};

    std::vector<std::string> arguments() override { return argv; }
    std::string working_directory() override { return cwd; }
    bool supports_automation() const override { return automation_build; }
    void set_automation(bool on) override { automation = on; }
    // The returned outcome decides how start goes on. With second, the process ends with code 0.
    // With failed, the window is still made and the error text is reported on stderr. With first,
    // start continues normally.
    sh::InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message,
                                         std::function<void(std::string)> cb, std::string& error) override {
        instance_calls.push_back(identifier + " " + message);
        on_instance = std::move(cb);
        // This text shows up inside "single instance: lock refused; starting without it" in the
        // failed-lock test.
        if (outcome == sh::InstanceOutcome::failed) error = "lock refused";
        return outcome;
    }
    sh::ShellResult<void> init() override { return {}; }
    // The start page is this origin plus "index.html", and serve() is tested against URIs under
    // it.
    std::string_view origin() const override { return "app://origin/"; }
    // Keeps the options and script list so a test can check that the window starts hidden at 480
    // by 280.
    sh::ShellResult<void> create_window(const sh::WindowOptions& o, const sh::WindowIcon&,
                                        const std::vector<std::string_view>& s) override {
        window = true;
        if (window_made) *window_made = true;
        options = o;
        scripts = s;
        return {};
    }
    void load(const std::string& url) override { loaded.push_back(url); }
    void post_message(const std::string& json) override { to_page.push_back(json); }
    bool has_window() const override { return window; }
    // Only show and hide change `visible`. So "plugin:window|is_visible" answers true once the
    // setup hook has shown the window, and minimize or close leave it as it was.
    sh::ShellResult<void> window_op(sh::WindowOp op) override {
        ops.push_back(op);
        if (op == sh::WindowOp::show) visible = true;
        if (op == sh::WindowOp::hide) visible = false;
        return {};
    }
    bool window_visible() const override { return visible; }
    // A fixed size, so the "plugin:window|inner_size" row can expect {"width":480,"height":280}.
    std::pair<int, int> window_inner_size() const override { return {480, 280}; }
    std::vector<std::pair<int, int>> sizes;
    // Every requested resize is kept. The refused set_size row must leave this list empty.
    void window_set_size(int w, int h) override { sizes.emplace_back(w, h); }
    // Progress arrives already turned into a state and a whole number. The clamping test reads
    // these pairs back.
    void set_progress(sh::ProgressState s, std::uint64_t p) override { progress.emplace_back(s, p); }
    sh::ShellResult<void> open_url(const std::string& url) override {
        opened.push_back(url);
        return {};
    }
    void wake() override { ++wakes; }
    // Empty on purpose: the test plays the main thread and turns the loop by calling drain().
    void run_loop() override {}

protected:
    void end_process(int) override {}
};

// Managed state for the "count" command. The same instance is reached on every call, so two calls
// answer 1 and then 2.
struct Counter {
    int n = 0;
};

std::string json_text(std::string_view s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
            continue;
        }
        o += static_cast<char>(c);
    }
    return o + "\"";
}

// Each test builds one app: the single-instance plugin, a Counter state, the opener plugin, a
// setup hook and an invoke handler. start() hands that app, the launcher context and a fresh
// FakeEngine to shell_core_start.
class ShellCoreTest : public ::testing::Test {
protected:
    FakeEngine* fake = nullptr;
    std::shared_ptr<sh::ShellCore> core;
    // One entry per run of the setup hook. The entry is "window" if window "main" existed at that
    // time, else "none".
    std::vector<std::string> setup_runs;
    // One entry per later-start message delivered: the working folder, then "|" and each argument
    // in turn.
    std::vector<std::string> seconds;
    // handle() pushes here under kept_mutex. The tests read and clear it only after the worker
    // threads that use its elements have been joined.
    std::vector<sh::CommandCall> kept;  // calls a test answers later
    std::mutex kept_mutex;

    sh::AppBuilder builder() {
        sh::AppBuilder b = sh::app_builder_new();
        sh::app_builder_plugin(b, sh::single_instance_plugin(
                                      [this](sh::ApplicationHandle&, std::vector<std::string> args, std::string cwd) {
                                          std::string line = cwd;
                                          for (auto& a : args) line += "|" + a;
                                          seconds.push_back(line);
                                      }));
        sh::app_manage_state(b, Counter{});
        sh::app_builder_plugin(b, sh::opener_plugin());
        // Shows the window itself. After the first drain this show is the only window operation
        // recorded, so a refused operation later would show up as an extra entry.
        sh::app_builder_setup(b, [this](sh::ApplicationHandle& app) -> sh::ShellResult<void> {
            auto w = sh::get_webview_window(app, "main");
            setup_runs.push_back(w ? "window" : "none");
            if (w) (void)sh::window_show(*w);
            return {};
        });
        // The handler returns true when it took the call, whether it answered, dropped or kept it.
        // On false the core answers "command <name> not found".
        sh::app_builder_invoke_handler(b, [this](sh::CommandCall call) { return handle(std::move(call)); });
        return b;
    }

    bool handle(sh::CommandCall call) {
        const std::string& n = call.name;
        if (n == "local_info") {
            sh::invoke_respond(call, "{\"installed\":false}"s);
        } else if (n == "echo_args") {
            // The arguments come back as the raw JSON text the core kept. When the page sends a
            // non-object such as [1,2], the core passes "{}".
            sh::invoke_respond(call, call.args_json);
        } else if (n == "count") {
            // Asks the core for the managed Counter. The name "counter" is only the argument name
            // used in error texts. The pre-increment makes the first answer 1.
            auto st = sh::invoke_arg_state<Counter>(call, "counter");
            sh::invoke_respond(call, std::to_string(++(*st)->n));
        } else if (n == "missing_state") {
            // No std::string was ever managed, so this is an error. Its text becomes the rejection
            // "state not managed for argument `cache` of command `missing_state`".
            auto st = sh::invoke_arg_state<std::string>(call, "cache");
            sh::invoke_respond(call, dovra::fail(st ? "unexpected"s : sh::shell_error_to_string(st.error())));
        } else if (n == "fails") {
            sh::invoke_respond(call, dovra::fail("BOOM: it failed"s));
        } else if (n == "dropped") {
        } else if (n == "later") {
            // Moves the call out, with its resolver and application handle, so the test can answer
            // it later from another thread.
            std::lock_guard lock(kept_mutex);
            kept.push_back(std::move(call));
        } else {
            return false;
        }
        return true;
    }

    sh::AppContext context() { return dovra::tests::shell::launcher_context(); }

    // A test may call this twice. The second call replaces both `fake` and `core`, as the
    // automation test does to compare the two build kinds.
    void start(std::vector<std::string> argv = {}, bool automation_build = false) {
        auto engine = std::make_unique<FakeEngine>();
        engine->argv = std::move(argv);
        engine->automation_build = automation_build;
        // The engine is moved into the core below, so `fake` is only a plain pointer to it and is
        // read while `core` holds it.
        fake = engine.get();
        auto r = sh::shell_core_start(builder(), context(), std::move(engine));
        // An ASSERT inside a void helper only returns from the helper. `core` then stays unset,
        // and the test's next use of it fails.
        ASSERT_TRUE(r) << r.error().message;
        core = std::move(r).value();
    }

    // Sends one call as the engine would and turns the loop; the page's messages since then.
    std::vector<std::string> call(const std::string& message) {
        // Cleared first, so the result holds only what this call produced. The drain is needed
        // because answers reach the page on a loop turn, not during on_page_call.
        fake->to_page.clear();
        core->on_page_call(message);
        core->drain();
        return fake->to_page;
    }
    // Every call uses id 7, which is why ok() and rejected() build answers with id 7. The name is
    // quoted with json_text, but args are spliced in as raw JSON.
    std::vector<std::string> invoke(std::string_view name, const std::string& args = "{}") {
        return call("{\"id\":7,\"kind\":\"invoke\",\"name\":" + json_text(name) + ",\"args\":" + args + "}");
    }
    static std::string ok(std::string_view value) { return sh::answer_message(7, true, value); }
    // The rejection's payload is the error text as a JSON string. ok() takes an already-encoded
    // JSON value.
    static std::string rejected(std::string_view text) { return sh::answer_message(7, false, json_text(text)); }
};

using Answers = std::vector<std::string>;

// The window is made hidden at start, and setup runs on the first turn of the loop, not inside
// start. A second turn does not run setup again.
TEST_F(ShellCoreTest, StartCreatesTheWindowHiddenLoadsTheStartPageAndRunsSetupOnTheLoopsFirstTurn) {
    start({"--flag", "b c"});
    EXPECT_TRUE(fake->window);
    EXPECT_FALSE(fake->options.visible);
    EXPECT_EQ(fake->options.width, 480.0);
    EXPECT_EQ(fake->options.height, 280.0);
    EXPECT_EQ(fake->scripts, (std::vector<std::string_view>{sh::BRIDGE_SCRIPT, sh::OPENER_SCRIPT}));
    EXPECT_EQ(fake->loaded, std::vector<std::string>{"app://origin/index.html"});
    // The message is the working folder, then each argument after a bar. The identifier comes from
    // the launcher context.
    EXPECT_EQ(fake->instance_calls, std::vector<std::string>{"com.dovra.launcher /work/dir|--flag|b c"});
    EXPECT_TRUE(setup_runs.empty()) << "setup before the loop runs";
    EXPECT_TRUE(fake->ops.empty());
    core->drain();
    EXPECT_EQ(setup_runs, std::vector<std::string>{"window"});
    EXPECT_EQ(fake->ops, std::vector<sh::WindowOp>{sh::WindowOp::show});
    core->drain();
    EXPECT_EQ(setup_runs.size(), 1u);

    // A later start's message reaches the callback with its arguments and working folder.
    fake->on_instance("/elsewhere|alpha|b c|");
    fake->on_instance("/only-cwd");
    EXPECT_EQ(seconds, (std::vector<std::string>{"/elsewhere|alpha|b c|", "/only-cwd"}));
}

// In a build with automation, "--automation" switches automation on and skips the single-instance
// lock. The switch is removed from args(), leaving only "x".
TEST_F(ShellCoreTest, AutomationSwitchIsTakenOnlyByABuildThatHasItAndSkipsTheSingleInstance) {
    start({"--automation", "x"}, true);
    EXPECT_TRUE(fake->automation);
    EXPECT_TRUE(fake->instance_calls.empty());
    EXPECT_EQ(core->args(), std::vector<std::string>{"x"});

    // In a build without automation, the switch is still removed from the instance message
    // ("/work/dir|x"), but automation stays off and the lock is taken.
    start({"--automation", "x"}, false);
    EXPECT_FALSE(fake->automation);
    EXPECT_EQ(fake->instance_calls, std::vector<std::string>{"com.dovra.launcher /work/dir|x"});
}

// The block runs in a child process. Reaching _Exit(5) would mean shell_core_start returned for a
// second copy, so the expected code 0 shows that start itself ended the process.
TEST_F(ShellCoreTest, ASecondCopyEndsWithZeroAndAFailedLockStartsWithoutIt) {
    EXPECT_EXIT(
        {
            auto engine = std::make_unique<FakeEngine>();
            engine->outcome = sh::InstanceOutcome::second;
            (void)sh::shell_core_start(builder(), context(), std::move(engine));
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(0), "");
    auto engine = std::make_unique<FakeEngine>();
    engine->outcome = sh::InstanceOutcome::failed;
    bool window_made = false;
    engine->window_made = &window_made;
    // Captures stderr around start so the warning about the refused lock can be searched for
    // below.
    testing::internal::CaptureStderr();
    auto r = sh::shell_core_start(builder(), context(), std::move(engine));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(window_made);
    EXPECT_NE(err.find("single instance: lock refused; starting without it"), std::string::npos) << err;
}

// Two later-start messages arrive before any drain. Neither reaches the callback, and the window
// is untouched until the first drain. That drain runs setup, including its show, and then delivers
// both messages in order.
TEST_F(ShellCoreTest, ALaterStartsMessageBeforeTheSetupHookWaitsForItThenEachIsDelivered) {
    // A later start during the web view's set-up (the engine's wait runs the message loop).
    start();
    fake->on_instance("/early|one");
    fake->on_instance("/early|two");
    EXPECT_TRUE(seconds.empty()) << "delivered before the setup hook";
    EXPECT_TRUE(fake->ops.empty()) << "the window was touched before the setup hook";
    core->drain();
    ASSERT_EQ(setup_runs.size(), 1u);
    EXPECT_EQ(seconds, (std::vector<std::string>{"/early|one", "/early|two"}));
    EXPECT_EQ(fake->ops, std::vector<sh::WindowOp>{sh::WindowOp::show}) << "setup's show came first";
    core->drain();
    EXPECT_EQ(seconds.size(), 2u) << "delivered twice";
    // After setup a message is delivered inside on_instance itself, with no drain needed.
    fake->on_instance("/late");
    EXPECT_EQ(seconds.back(), "/late") << "after the setup hook a message goes straight through";
}

// Rows run in order on one core, and invoke() clears to_page each time, so each row must produce
// exactly one answer. Refused rows name window "main" and keep the NUL of the name.
TEST_F(ShellCoreTest, ShellOperationsAnswerOrAreRefusedByThePermissionSet) {
    start();
    const std::string site = sh::community_url();
    struct Row {
        std::string name;
        std::string args;
        std::string answer;
    };
    const Row rows[] = {
        {"plugin:app|version", "{}", ok("\"1.0.1\"")},
        {"plugin:app|name", "{}", ok("\"Dovra\"")},
        {"plugin:app|identifier", "{}", ok("\"com.dovra.launcher\"")},
        {"plugin:window|hide", "{}", rejected("plugin:window|hide not allowed on window \"main\": no permission grants it")},
        {"plugin:window|set_size", "{\"size\":{\"width\":1,\"height\":1}}",
         rejected("plugin:window|set_size not allowed on window \"main\": no permission grants it")},
        {"plugin:opener|open_path", "{\"path\":\"/etc\"}",
         rejected("plugin:opener|open_path not allowed on window \"main\": no permission grants it")},
        {"plugin:app|version\0"s, "{}",
         rejected("plugin:app|version\0 not allowed on window \"main\": no permission grants it"s)},
        {"plugin:window|is_visible", "{}", ok("true")},  // shown by the setup hook
        {"plugin:window|inner_size", "{}", ok("{\"width\":480,\"height\":280}")},
        {"plugin:window|set_progress_bar", "{\"status\":\"bogus\"}", rejected("unknown progress status: bogus")},
        {"plugin:window|set_progress_bar", "{\"status\":\"normal\\u0000\"}",
         rejected("unknown progress status: normal\0"s)},
        {"plugin:window|set_progress_bar", "{\"status\":\"normal\\ud800\"}",
         rejected("`status` of the call is not valid Unicode text")},
        {"plugin:opener|open_url", "{\"url\":" + json_text(site + '\0') + "}",
         rejected("url not allowed to be opened: " + site + '\0')},
        {"plugin:opener|open_url", "{\"url\":\"" + site + "\\udc00\"}",
         rejected("`url` of the call is not valid Unicode text")},
        {"plugin:opener|open_url", "{\"url\":\"" + site + "/\"}", rejected("url not allowed to be opened: " + site + "/")},
        {"plugin:opener|open_url", "{\"url\":\"" + site + "\"}", ok("null")},
        {"plugin:opener|open_url", "{\"url\":\"" + sh::windows_installer_url() + "\"}", ok("null")},
    };
    for (const auto& row : rows) EXPECT_EQ(invoke(row.name, row.args), Answers{row.answer}) << row.name << " " << row.args;
    // Only the two listed URLs reached open_url. The NUL, lone-surrogate and trailing-slash
    // variants were refused before the engine saw them.
    EXPECT_EQ(fake->opened, (std::vector<std::string>{site, sh::windows_installer_url()}));
    // The refused hide and set_size added no window operation after setup's show.
    EXPECT_EQ(fake->ops, std::vector<sh::WindowOp>{sh::WindowOp::show}) << "a refused operation reached the window";
    EXPECT_TRUE(fake->sizes.empty());

    // Progress: the state and a whole percentage, clamped.
    for (const char* args : {"{\"status\":\"normal\",\"progress\":42.5}", "{\"status\":\"normal\",\"progress\":150}",
                             "{\"status\":\"error\",\"progress\":-3}", "{\"status\":\"none\"}"})
        EXPECT_EQ(invoke("plugin:window|set_progress_bar", args), Answers{ok("null")}) << args;
    using P = sh::ProgressState;
    // Traced: 42.5 becomes 42, 150 is clamped to 100, -3 is clamped to 0, and a missing progress
    // with status "none" gives 0.
    EXPECT_EQ(fake->progress, (std::vector<std::pair<P, std::uint64_t>>{
                                  {P::normal, 42}, {P::normal, 100}, {P::error, 0}, {P::none, 0}}));

    // The title-bar operations reach the window; close is answered before the window goes.
    EXPECT_EQ(invoke("plugin:window|minimize"), Answers{ok("null")});
    // start_dragging answers like minimize and is recorded between minimize and close.
    EXPECT_EQ(invoke("plugin:window|start_dragging"), Answers{ok("null")});
    fake->to_page.clear();
    // No drain follows, yet the answer is already present at the next line, so close's answer is
    // posted within on_page_call. The message has no "kind" member and is still handled as an
    // invoke.
    core->on_page_call(R"({"id":7,"name":"plugin:window|close","args":{}})");
    EXPECT_EQ(fake->to_page, Answers{ok("null")});
    EXPECT_EQ(fake->ops, (std::vector<sh::WindowOp>{sh::WindowOp::show, sh::WindowOp::minimize, sh::WindowOp::start_dragging,
                                                     sh::WindowOp::close}));
}

// Three outcomes are exercised. A name that is not exactly a listed command gets "not found", with
// NULs kept in the text. A name that is not valid Unicode gets a Unicode error. A message that
// lacks a numeric id, is cut short, has trailing text or is not an object gets no answer at all.
TEST_F(ShellCoreTest, NamesAreTakenWholeAndCallsThatAreNotOneWholeMessageAreDropped) {
    start();
    struct Row {
        std::string message;
        Answers answers;
    };
    // A name that is a number, or missing, is read as the empty name. That yields "command  not
    // found" with two spaces.
    const Row rows[] = {
        {R"({"id":7,"name":"local_info"})", {ok("{\"installed\":false}")}},
        {R"({"id":7,"name":"Local_info"})", {rejected("command Local_info not found")}},
        {R"({"id":7,"name":"local_info\u0000"})", {rejected("command local_info\0 not found"s)}},
        {R"({"id":7,"name":"\u0000local_info"})", {rejected("command \0local_info not found"s)}},
        {R"({"id":7,"name":"local_info\ud800"})", {rejected("`name` of the call is not valid Unicode text")}},
        {R"({"id":7,"name":"\udfff\ud800local_info"})", {rejected("`name` of the call is not valid Unicode text")}},
        {"{\"id\":7,\"name\":\"local_info\xED\xA0\x80\"}", {rejected("`name` of the call is not valid Unicode text")}},
        {"{\"id\":7,\"name\":\"local_info\xFF\"}", {rejected("`name` of the call is not valid Unicode text")}},
        {R"({"id":7,"name":"\ud83d\ude00"})", {rejected("command \xF0\x9F\x98\x80 not found")}},
        {R"({"id":7,"name":5})", {rejected("command  not found")}},
        {R"({"id":7})", {rejected("command  not found")}},
        {R"({"name":"local_info"})", {}},
        {R"({"id":"7","name":"local_info"})", {}},
        {R"({"id":7,"name":"local_info")", {}},
        {R"({"id":7,"name":"local_info"} x)", {}},
        {R"([7,"local_info"])", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(call(row.message), row.answers) << row.message;
}

TEST_F(ShellCoreTest, CommandsGetTheirArgumentsStateAndOneAnswerFromAnyThread) {
    start();
    EXPECT_EQ(invoke("echo_args", R"({"a":[1,{"b":"\u0000"}],"c":null})"), Answers{ok(R"({"a":[1,{"b":"\u0000"}],"c":null})")});
    EXPECT_EQ(invoke("echo_args", "[1,2]"), Answers{ok("{}")});
    EXPECT_EQ(invoke("count"), Answers{ok("1")});
    EXPECT_EQ(invoke("count"), Answers{ok("2")});
    EXPECT_EQ(invoke("missing_state"), Answers{rejected("state not managed for argument `cache` of command `missing_state`")});
    EXPECT_EQ(invoke("fails"), Answers{rejected("BOOM: it failed")});
    EXPECT_EQ(invoke("dropped"), Answers{rejected("command dropped ended without an answer")});

    // Answered from a worker thread, twice: the first answer counts and nothing reaches the page
    // before the main thread's turn.
    invoke("later");
    ASSERT_EQ(kept.size(), 1u);
    fake->to_page.clear();
    // The worker resolves twice. The join makes sure both calls happened before the check that
    // nothing reached the page, so the delivery is held for the main thread's drain.
    std::thread([c = std::move(kept.front())] {
        sh::invoke_resolve(c.resolver, "\"first\""s);
        sh::invoke_resolve(c.resolver, "\"second\""s);
    }).join();
    // The element was moved into the thread's lambda and is cleared now that the thread has ended.
    kept.clear();
    EXPECT_TRUE(fake->to_page.empty());
    core->drain();
    // Only the first resolution reaches the page. The second one is ignored.
    EXPECT_EQ(fake->to_page, Answers{ok("\"first\"")});
}

// Handlers 11 and 12 listen on "tick" and 13 on "tick\0". Listen answers with the handler number.
// An event name that is a lone surrogate or empty is rejected.
TEST_F(ShellCoreTest, EventsFromManyThreadsReachTheirListenersInEachThreadsOrder) {
    start();
    EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"tick","handler":11})"), Answers{ok("11")});
    EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"tick","handler":12})"), Answers{ok("12")});
    EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"tick\u0000","handler":13})"), Answers{ok("13")});
    EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"tick\ud800","handler":14})"),
              Answers{rejected("`event` of the call is not valid Unicode text")});
    EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"","handler":15})"), Answers{rejected("invalid listener arguments")});

    // The kept call supplies an ApplicationHandle the worker threads can copy, and a resolver that
    // thread 0 uses once.
    invoke("later");
    ASSERT_EQ(kept.size(), 1u);
    fake->to_page.clear();
    const int wakes_before = fake->wakes;
    // 4 threads each emit 300 events, each heard by listeners 11 and 12, so the page must get 2 ×
    // 4 × 300 = 2400 event messages plus one answer, 2401 in all.
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            sh::ApplicationHandle app = kept.front().app;
            for (int i = 0; i < kEach; ++i)
                sh::emit_event(app, "tick", "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
            // Thread 0 resolves only after its 300 emits, so its answer must come after all 600 of
            // its event messages.
            if (t == 0) sh::invoke_resolve(kept.front().resolver, "\"done\""s);
        });
    // The loop turns while the threads post, as it would.
    while (true) {
        core->drain();
        // The loop keeps draining while the threads are still posting, and stops once all 2401
        // messages have arrived.
        if (fake->to_page.size() >= 2 * kThreads * kEach + 1) break;
        std::this_thread::yield();
    }
    // Joined, then drained once more, so a message posted late would still be counted against the
    // exact total below.
    for (auto& th : threads) th.join();
    core->drain();
    EXPECT_GT(fake->wakes, wakes_before);
    // The exact count also shows that listener 13 on "tick\0" heard none of the "tick" events.
    ASSERT_EQ(fake->to_page.size(), static_cast<std::size_t>(2 * kThreads * kEach + 1));
    std::map<std::pair<int, int>, int> next;  // (handler, thread) -> next index
    bool answered_after_thread0 = false;
    for (const auto& m : fake->to_page) {
        // When the answer appears, thread 0's next index for handlers 11 and 12 must already be
        // 300.
        if (m == ok("\"done\"")) {
            const std::pair<int, int> a{11, 0}, b{12, 0};
            answered_after_thread0 = next[a] == kEach && next[b] == kEach;
            continue;
        }
        auto v = sh::parse_bridge_value(m);
        ASSERT_TRUE(v) << m;
        EXPECT_EQ(v->text_member("event"), "tick");
        const auto* payload = v->member("payload");
        ASSERT_TRUE(payload);
        int h = static_cast<int>(*v->number_member("handler"));
        int t = static_cast<int>(*payload->number_member("t"));
        int i = static_cast<int>(*payload->number_member("i"));
        const std::pair<int, int> key{h, t}, first{11, t}, second{12, t};
        // The index must equal the next one expected for this handler and thread, so each thread's
        // events keep their order for each listener. Events from different threads may interleave.
        EXPECT_EQ(i, next[key]++) << m;
        // Both listeners hear each event before the next one.
        if (h == 12) {
            // Traced for event i of thread t: handler 11's message raised next[{11,t}] to i+1.
            // Handler 12's message has just raised next[{12,t}] to i+1. They are equal only if 11
            // heard event i before 12 did.
            EXPECT_EQ(next[first], next[second]);
        }
    }
    EXPECT_TRUE(answered_after_thread0) << "the answer overtook events emitted before it";
    kept.clear();

    // The NUL name is a name of its own; emit answers first; unlisten and a new document end it.
    EXPECT_EQ(invoke("plugin:event|emit", R"({"event":"tick\u0000","payload":[1,"x"]})"),
              (Answers{ok("null"), sh::event_message(13, "tick\0"s, R"([1,"x"])")}));
    // After handler 11 is removed, an emit on "tick" reaches only 12, and a missing payload is
    // sent as null. The emit just before this reached only 13, because "tick\0" is a separate
    // name.
    EXPECT_EQ(invoke("plugin:event|unlisten", R"({"event":"tick","handler":11})"), Answers{ok("null")});
    EXPECT_EQ(invoke("plugin:event|emit", R"({"event":"tick"})"), (Answers{ok("null"), sh::event_message(12, "tick", "null")}));
    // A new document removes every listener, so the emit afterwards produces only its own answer.
    core->on_new_document();
    EXPECT_EQ(invoke("plugin:event|emit", R"({"event":"tick","payload":1})"), Answers{ok("null")});
}

// app_exit is called on a detached worker, and the main thread keeps draining. The process must
// end with code 7 during a drain. _Exit(5) is reached only if it never does.
TEST_F(ShellCoreTest, AppExitFromAWorkerEndsTheProcessOnTheMainThreadWithItsCode) {
    EXPECT_EXIT(
        {
            start();
            sh::ApplicationHandle app(core);
            std::thread([app] { sh::app_exit(app, 7); }).detach();
            for (int i = 0; i < 100000; ++i) {
                core->drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(7), "");
}

// serve() answers exact paths only. Documents carry the content security policy, other assets do
// not, and a not-found answer carries two headers including the policy.
TEST_F(ShellCoreTest, TheOriginServesTheTableByExactPathWithThePolicyOnDocumentsOnly) {
    start();
    auto doc = core->serve("app://origin/index.html");
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.mime_type, "text/html");
    std::map<std::string, std::string> h(doc.headers.begin(), doc.headers.end());
    EXPECT_EQ(h["Cache-Control"], "no-store");
    const std::string csp = h["Content-Security-Policy"];
    // The document's policy is the base policy with the hashes of the two scripts injected into
    // the window, in the same order as they were given to create_window.
    EXPECT_EQ(csp, sh::csp_with_script_hashes(sh::content_security_policy("http://ipc.localhost", ""),
                                              {sh::script_hash_source(sh::BRIDGE_SCRIPT),
                                               sh::script_hash_source(sh::OPENER_SCRIPT)}));
    // The first "script-src" starts with 'self' 'unsafe-inline' 'unsafe-eval' and then the hash
    // sources.
    EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline' 'unsafe-eval' 'sha256-"), csp.find("script-src"));
    // Query and fragment are ignored when the path is looked up.
    EXPECT_EQ(core->serve("app://origin/index.html?x=1#y").body, doc.body);

    auto css = core->serve("app://origin/styles.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.mime_type, "text/css");
    for (const auto& [k, v] : css.headers) EXPECT_NE(k, "Content-Security-Policy");
    EXPECT_EQ(core->serve("app://origin/main.js").mime_type, "text/javascript");
    // Case matters, "/" is not mapped to index.html, another host or scheme does not match, and a
    // doubled slash is a different path. All of these give 404.
    for (const char* uri : {"app://origin/Index.html", "app://origin/", "app://origin/nope.js", "app://other/index.html",
                            "http://app://origin/index.html", "app://origin//index.html"}) {
        auto r = core->serve(uri);
        EXPECT_EQ(r.status, 404) << uri;
        EXPECT_EQ(r.mime_type, "text/plain") << uri;
        std::map<std::string, std::string> nh(r.headers.begin(), r.headers.end());
        // A not-found answer carries exactly two headers: Cache-Control and the base policy.
        EXPECT_EQ(nh.size(), 2u) << uri;
        EXPECT_EQ(nh["Cache-Control"], "no-store") << uri;
        // A not-found answer shown as a document runs under the page's policy as well.
        EXPECT_EQ(nh["Content-Security-Policy"], sh::content_security_policy("http://ipc.localhost", "")) << uri;
    }
    EXPECT_TRUE(core->allows_navigation("app://origin/index.html"));
    // A host that only begins with the origin's host is not the origin, so navigation is refused.
    EXPECT_FALSE(core->allows_navigation("app://origin.evil/index.html"));
    EXPECT_FALSE(core->allows_navigation("https://example.com/"));
}

// Member by member: a string with a lone surrogate reads as nullopt, and a missing member reads as
// "". A duplicate key keeps both members, and text_member returns the last one. The key that is a
// lone surrogate is dropped, so 7 pairs leave 6 members.
TEST(BridgeMessage, StringsAreDecodedWholeMemberByMember) {
    auto v = sh::parse_bridge_value(R"( {"a":"x\"\\\/\b\f\n\r\t","b":"\u00e9\u20AC","c":"\ud800","d":[true,false,null,-1.5e2],)"
                                    R"("\ud800":1,"e":{"f":"g"},"a":"last"} )");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text_member("a"), "last");
    EXPECT_EQ(v->text_member("b"), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(v->text_member("c"), std::nullopt);
    EXPECT_EQ(v->text_member("zz"), "");
    ASSERT_TRUE(v->member("d"));
    EXPECT_EQ(v->member("d")->json, "[true,false,null,-1.5e2]");
    // -1.5e2 reads as -150.
    EXPECT_EQ(v->member("d")->elements.at(3).number, -150.0);
    EXPECT_EQ(v->members.size(), 6u) << "a key that is not valid Unicode is no member";
    EXPECT_EQ(v->member("e")->text_member("f"), "g");

    // Each of these is refused as a whole: a cut-off value, a bad escape, a raw newline inside a
    // string, a number without digits after the point, a leading plus, or two values in one text.
    for (const char* bad : {"", "{", "{\"a\":}", "{\"a\" 1}", "[1,]", "\"\\x\"", "\"\\u12\"", "\"a\nb\"", "tru", "1.", "+1",
                            "{} {}", "\"abc"})
        EXPECT_FALSE(sh::parse_bridge_value(bad)) << bad;
    // Nesting two levels past BRIDGE_DEPTH_LIMIT is refused, while exactly BRIDGE_DEPTH_LIMIT
    // levels parse.
    std::string deep(sh::BRIDGE_DEPTH_LIMIT + 2, '[');
    deep += std::string(sh::BRIDGE_DEPTH_LIMIT + 2, ']');
    EXPECT_FALSE(sh::parse_bridge_value(deep));
    std::string fits(sh::BRIDGE_DEPTH_LIMIT, '[');
    fits += std::string(sh::BRIDGE_DEPTH_LIMIT, ']');
    EXPECT_TRUE(sh::parse_bridge_value(fits));
}

// The working folder comes first, then "|" and each argument. Empty arguments survive the round
// trip, so "||x|" reads back as folder "" and arguments "", "x", "". Text without a bar is the
// folder alone, with no arguments.
TEST(InstanceMessage, WorkingFolderThenEachArgumentJoinedByBarsAndReadBack) {
    struct Row {
        std::string cwd;
        std::vector<std::string> args;
        std::string text;
    };
    const Row rows[] = {
        {"/home/u", {}, "/home/u"},
        {"", {}, ""},
        {"C:\\Games", {"a", "b c", ""}, "C:\\Games|a|b c|"},
        {"C:\\Users\\Zo\u00eb\\Desktop", {"--flag", "two words"}, "C:\\Users\\Zo\u00eb\\Desktop|--flag|two words"},
        {"", {"", "x", ""}, "||x|"},
        {"/tmp", {"\u00e9\u2014\u6f22\u5b57"}, "/tmp|\u00e9\u2014\u6f22\u5b57"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(sh::instance_message(r.cwd, r.args), r.text) << r.text;
        // parse_instance_message yields the arguments first and the folder second.
        auto [args, cwd] = sh::parse_instance_message(r.text);
        EXPECT_EQ(cwd, r.cwd) << r.text;
        EXPECT_EQ(args, r.args) << r.text;
    }
}

}  // namespace
