// A small program over the window shell for the GUI tests: a page of its own (page/), a few test
// commands, and lines on stdout that tell the test what happened.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "icon.hpp"
#include "shell/gtk/native_window.hpp"
#include "shell/shell.hpp"

namespace sh = dovra::platform::shell;

namespace {

struct Counter {
    int n = 0;
};

// Flushes after every line so a test reading this process's stdout through a pipe sees each line
// as soon as it is printed.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Finds the text "key": and takes the run of digits after it; key.size() + 3 skips the two quotes
// and the colon. For {"count":3} and key "count", k is 1 and start is 9, giving "3". A missing key
// gives "0", and a space after the colon gives an empty string, which atoi reads as 0.
std::string number_arg(const std::string& json, const std::string& key) {
    auto k = json.find("\"" + key + "\":");
    if (k == std::string::npos) return "0";
    auto start = k + key.size() + 3;
    auto end = json.find_first_not_of("0123456789", start);
    return json.substr(start, end - start);
}

// Answers each known test command and returns true; returns false for any other name without
// answering it.
bool handle(sh::CommandCall call) {
    const std::string& n = call.name;
    if (n == "local_info") {
        sh::invoke_respond(call, std::string(R"({"installed":false,"version":""})"));
    } else if (n == "get_install_id") {
        sh::invoke_respond(call, std::string("\"demo-install-id\""));
    } else if (n == "demo_script") {
        const char* path = std::getenv("DEMO_SCRIPT");
        std::ifstream in(path ? path : "");
        if (!in) {
            sh::invoke_respond(call, dovra::fail(std::string("no script")));
        } else {
            // Reads the whole script and wraps it as a JSON string literal: quotes and backslashes
            // get a backslash in front, and each newline becomes \n.
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string js;
            js += '"';
            for (char c : text) {
                if (c == '"' || c == '\\') js += '\\';
                if (c == '\n') { js += "\\n"; continue; }
                js += c;
            }
            js += '"';
            sh::invoke_respond(call, js);
        }
    } else if (n == "demo_report") {
        say("REPORT " + call.args_json);
        sh::invoke_respond(call, std::string("null"));
    } else if (n == "demo_fail") {
        sh::invoke_respond(call, dovra::fail(std::string("BOOM: it failed")));
    } else if (n == "demo_state") {
        // The error branch answers the page with the shell's own error text.
        auto st = sh::invoke_arg_state<Counter>(call, "counter");
        if (!st) {
            sh::invoke_respond(call, dovra::fail(sh::shell_error_to_string(st.error())));
        } else {
            sh::invoke_respond(call, std::to_string(++(*st)->n));
        }
    } else if (n == "demo_missing_state") {
        // Always answers as a failure, so the page sees the shell's missing-state error text, or
        // "unexpected" if state were found.
        auto st = sh::invoke_arg_state<std::string>(call, "nothing");
        sh::invoke_respond(call, dovra::fail(st ? std::string("unexpected") : sh::shell_error_to_string(st.error())));
    } else if (n == "demo_emit") {
        // Events and the answer come from a worker thread, as the download task's do.
        int count = std::atoi(number_arg(call.args_json, "count").c_str());
        // The call is handed to the worker thread, which emits count ticks numbered from 0 and
        // then resolves with count; count 3 gives ticks n 0, 1, 2 and then the answer "3".
        sh::invoke_respond_async(std::move(call), [count](sh::CommandCall c) {
            std::thread([count, c = std::move(c)] {
                for (int i = 0; i < count; ++i) sh::emit_event(c.app, "demo:tick", "{\"n\":" + std::to_string(i) + "}");
                sh::invoke_resolve(c.resolver, std::to_string(count));
            }).detach();
        });
    } else if (n == "demo_drop") {
        // Taken and never answered: the shell must still settle the page's promise.
    } else if (n == "demo_exit") {
        int code = std::atoi(number_arg(call.args_json, "code").c_str());
        // Exits from a detached thread, so the handler returns true without answering the call.
        std::thread([app = call.app, code] { sh::app_exit(app, code); }).detach();
    } else {
        return false;
    }
    return true;
}

// Prints SHOWN with the window's X11 id, or 0 when there is none.
void show(sh::ApplicationHandle& app) {
    if (auto w = sh::get_webview_window(app, "main")) {
        (void)sh::window_show(*w);
        (void)sh::window_set_focus(*w);
        auto xid = sh::window_x11_id(*w);
        say("SHOWN " + std::to_string(xid ? *xid : 0));
    }
}

}  // namespace

int main() {
    sh::AppBuilder b = sh::app_builder_new();
    sh::app_builder_plugin(b, sh::single_instance_plugin([](sh::ApplicationHandle& app, std::vector<std::string> args,
                                                            std::string cwd) {
        // Prints the second start's working directory and its arguments joined by bars, the same
        // shape as the instance message; cwd /tmp with one argument a prints "SECOND /tmp|a".
        std::string line = "SECOND " + cwd;
        for (auto& a : args) line += "|" + a;
        say(line);
        if (auto w = sh::get_webview_window(app, "main")) {
            (void)sh::window_unminimize(*w);
            (void)sh::window_show(*w);
            (void)sh::window_set_focus(*w);
        }
    }));
    sh::app_manage_state(b, Counter{});
    sh::app_builder_plugin(b, sh::opener_plugin());
    sh::app_builder_setup(b, [](sh::ApplicationHandle& app) -> sh::ShellResult<void> {
        say("SETUP");
        // With DEMO_SHOW_ON_STDIN set, the window is shown only after a line arrives on stdin, and
        // the show is run back on the main thread.
        if (std::getenv("DEMO_SHOW_ON_STDIN")) {
            std::thread([app] {
                std::string line;
                std::getline(std::cin, line);
                sh::app_run_on_main_thread(app, [](sh::ApplicationHandle& a) { show(a); });
            }).detach();
        } else {
            show(app);
        }
        return {};
    });
    sh::app_builder_invoke_handler(b, handle);

    sh::AppContext ctx;
    ctx.product_name = "Dovra";
    ctx.version = "1.0.1";
    ctx.identifier = "com.dovra.launcher";
    ctx.windows.push_back(sh::WindowOptions{});
    // Unlike launcher_context, this policy's second argument names a tracker host.
    ctx.content_security_policy = sh::content_security_policy("http://ipc.localhost", "https://ingest.tracker.example");
    auto icon = dovra::icons::window_icon_rgba();
    ctx.default_icon = sh::WindowIcon{48, 48, std::vector<std::uint8_t>(icon.begin(), icon.end())};
    ctx.assets = sh::EmbeddedAssets(sh::asset_table());
    ctx.permissions = sh::launcher_page_permissions();
    auto r = sh::app_builder_run(std::move(b), std::move(ctx));
    // Once app_builder_run returns, its error is printed and the process exits with status 101.
    std::fprintf(stderr, "shell failed: %s\n", sh::shell_error_to_string(r.error()).c_str());
    return 101;
}
