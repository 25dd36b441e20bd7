// The WebView2 stand-in through the SDK's interfaces only, as the launcher uses it, against a real
// headless Chromium that the runner (standin_test.py) started and named in DOVRA_TEST_DEVTOOLS:
// responses and their policy, requests left to the network, messages both ways, scripts before the
// page's own, navigations cancelled, new windows and downloads handled, the viewport and the record
// of what the browser cannot honour. Every handler must run on this thread.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "WebView2.h"
#include "shell/win32/webview2_handlers.hpp"
#include "webview2_standin/json_value.hpp"
#include "webview2_standin/websocket.hpp"

namespace {

using namespace dovra::platform::shell::win32::webview2;
using standin::narrow;
using standin::widen;

// Thread id taken in SetUpTestSuite; every handler made by make compares its own thread against
// it.
DWORD g_main_thread = 0;

// A handler over F, which also checks where it runs: WebView2 calls back on the thread that made
// the environment, through its message loop.
template <class H, class F>
H* make(F f) {
    // Wraps F in a callable that H is built from; the callable ignores F's result and always
    // answers S_OK. Each caller releases its pointer once it has handed the handler over.
    return new H([f = std::move(f)](auto... args) -> HRESULT {
        // EXPECT rather than ASSERT, because ASSERT returns void and this lambda must return an
        // HRESULT.
        EXPECT_EQ(GetCurrentThreadId(), g_main_thread) << "a handler ran on another thread";
        f(args...);
        return S_OK;
    });
}

// Copies a CoTaskMem string and frees it, so callers never free by hand; a null pointer becomes an
// empty string.
std::wstring take(LPWSTR p) {
    std::wstring out = p ? p : L"";
    CoTaskMemFree(p);
    return out;
}

// Runs this thread's messages until PRED holds or SECONDS pass.
bool pump_until(const std::function<bool()>& pred, double seconds = 20) {
    // The deadline comes from fractional seconds, e.g. 0.3 gives 300 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    while (!pred()) {
        // PRED is tested before the deadline, so a predicate that already holds returns true even
        // with no time left.
        if (std::chrono::steady_clock::now() > end) return false;
        // Sleeps at most 20 ms or until input arrives, so PRED and the deadline are rechecked at
        // least that often.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        // Drains every queued message; WebView2 handlers run inside DispatchMessageW on this
        // thread.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

// The predicate never holds, so this always runs the full time and discards the false result.
void pump_for(double seconds) {
    pump_until([] { return false; }, seconds);
}

using CreateEnv = decltype(&CreateCoreWebView2EnvironmentWithOptions);
// Loaded once per suite. If loading fails, g_create_env stays null and each fixture SetUp stops on
// it.
HMODULE g_loader = nullptr;
CreateEnv g_create_env = nullptr;

// An unset variable and an empty one both come back empty.
std::wstring env(const wchar_t* name) {
    const wchar_t* v = _wgetenv(name);
    return v ? v : L"";
}

// Binary read of the whole file; a missing file gives an empty string rather than an error.
std::string read_file(const std::wstring& path) {
    std::string out;
    if (FILE* f = _wfopen(path.c_str(), L"rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

struct Route {
    int status = 200;
    std::wstring reason = L"OK";
    std::wstring headers;  // "Name: value" lines, CRLF between
    std::string body;
    // When set, the response is made with no body stream at all, which is not the same as an empty
    // body.
    bool null_stream = false;
};

// One WebMessageReceived event, as its source URI and the message's JSON text.
struct Message {
    std::wstring source, json;
};

// Registered in SetUp; the Requested handler answers only URIs with this prefix.
constexpr wchar_t ORIGIN_FILTER[] = L"http://dovra.localhost/*";
// Forbids inline scripts but allows same-origin script files, so an inline postMessage under it
// must not run.
constexpr wchar_t POLICY[] = L"Content-Security-Policy: default-src 'self'; script-src 'self'";

class StandinTest : public ::testing::Test {
protected:
    // Runs once before any test. The thread id is recorded first so every later handler can be
    // checked against it.
    static void SetUpTestSuite() {
        g_main_thread = GetCurrentThreadId();
        // Handlers arrive through this thread's message loop, which requires an apartment-threaded
        // COM thread.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        g_loader = LoadLibraryW(env(L"DOVRA_TEST_STANDIN_DLL").c_str());
        ASSERT_NE(g_loader, nullptr) << "cannot load the stand-in from DOVRA_TEST_STANDIN_DLL";
        g_create_env = reinterpret_cast<CreateEnv>(
            reinterpret_cast<void*>(GetProcAddress(g_loader, "CreateCoreWebView2EnvironmentWithOptions")));
        ASSERT_NE(g_create_env, nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"standin-test-window";
        // The window class is registered once here; each SetUp creates a window of it.
        RegisterClassExW(&wc);
    }

    // Order matters: the record file and its variable come first, then the environment, controller
    // and web view, then the filter and both handlers, all before any test navigates.
    void SetUp() override {
        ASSERT_NE(g_create_env, nullptr);
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        // One record file per process, e.g. process 4242 writes %TEMP%standin-record-4242.jsonl.
        record_path_ = std::wstring(tmp) + L"standin-record-" + std::to_wstring(GetCurrentProcessId()) + L".jsonl";
        // Deleting the file first means a test reads only the lines its own calls produced. The
        // variable is set before the environment is created.
        DeleteFileW(record_path_.c_str());
        _wputenv_s(L"DOVRA_TEST_WEBVIEW_RECORD", record_path_.c_str());

        window_ = CreateWindowExW(0, L"standin-test-window", L"standin", WS_OVERLAPPEDWINDOW, 0, 0, 480, 280, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
        // E_PENDING marks that the completion handler has not run yet.
        HRESULT env_hr = E_PENDING;
        auto* env_done = make<EnvDone>([&](HRESULT hr, ICoreWebView2Environment* e) {
            env_hr = hr;
            if (e) {
                // The handler's argument is borrowed, so the fixture takes its own reference,
                // released in TearDown.
                e->AddRef();
                env_ = e;
            }
        });
        // No browser folder, user data folder or options are passed.
        ASSERT_EQ(g_create_env(nullptr, nullptr, nullptr, env_done), S_OK);
        env_done->Release();
        // Creation completes asynchronously; the handler can only run from inside this pump.
        ASSERT_TRUE(pump_until([&] { return env_hr != E_PENDING; })) << "no environment";
        ASSERT_EQ(env_hr, S_OK);
        HRESULT controller_hr = E_PENDING;
        auto* controller_done = make<ControllerDone>([&](HRESULT hr, ICoreWebView2Controller* c) {
            controller_hr = hr;
            if (c) {
                c->AddRef();
                controller_ = c;
            }
        });
        ASSERT_EQ(env_->CreateCoreWebView2Controller(window_, controller_done), S_OK);
        controller_done->Release();
        ASSERT_TRUE(pump_until([&] { return controller_hr != E_PENDING; })) << "no controller";
        ASSERT_EQ(controller_hr, S_OK);
        // The web view comes back with a reference that TearDown releases.
        ASSERT_EQ(controller_->get_CoreWebView2(&webview_), S_OK);

        EventRegistrationToken token{};
        // Registered before the handler, so every matching request, the first navigation included,
        // reaches it.
        ASSERT_EQ(webview_->AddWebResourceRequestedFilter(ORIGIN_FILTER, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL), S_OK);
        auto* requested = make<Requested>([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            ICoreWebView2WebResourceRequest* req = nullptr;
            ASSERT_EQ(args->get_Request(&req), S_OK);
            LPWSTR uri = nullptr;
            req->get_Uri(&uri);
            req->Release();
            const std::wstring u = take(uri);
            // Every URI the handler sees is kept, including ones matched by filters that tests add
            // later.
            requested_.push_back(u);
            if (u.rfind(L"http://dovra.localhost/", 0) != 0) return;  // another filter's: left to the network
            const std::wstring path = u.substr(22);
            auto it = routes_.find(path);
            // An unknown path gets a 404 text/plain "no route" response instead of falling through
            // to the network.
            Route r = it == routes_.end() ? Route{404, L"Not Found", L"Content-Type: text/plain", "no route"} : it->second;
            IStream* body = r.null_stream ? nullptr
                                          : SHCreateMemStream(reinterpret_cast<const BYTE*>(r.body.data()), static_cast<UINT>(r.body.size()));
            ICoreWebView2WebResourceResponse* response = nullptr;
            // ASSERT is allowed here because F returns void; a failure leaves only this callback.
            ASSERT_EQ(env_->CreateWebResourceResponse(body, r.status, r.reason.c_str(), r.headers.c_str(), &response), S_OK);
            args->put_Response(response);
            response->Release();
            // Only the handler's own reference to the stream is dropped here, after the response
            // has been created from it.
            if (body) body->Release();
        });
        ASSERT_EQ(webview_->add_WebResourceRequested(requested, &token), S_OK);
        requested->Release();
        auto* received = make<Received>([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR source = nullptr, json = nullptr;
            ASSERT_EQ(args->get_Source(&source), S_OK);
            ASSERT_EQ(args->get_WebMessageAsJson(&json), S_OK);
            messages_.push_back({take(source), take(json)});
        });
        ASSERT_EQ(webview_->add_WebMessageReceived(received, &token), S_OK);
        received->Release();
    }

    // Close comes before the releases and before the window is destroyed. The short pump then
    // dispatches whatever the teardown queued, and the record file is removed.
    void TearDown() override {
        if (controller_) controller_->Close();
        if (webview_) webview_->Release();
        if (controller_) controller_->Release();
        if (env_) env_->Release();
        if (window_) DestroyWindow(window_);
        pump_for(0.1);
        DeleteFileW(record_path_.c_str());
    }

    // The scripts go straight after the body start tag, so they are the page's only content.
    static std::string html(const std::string& scripts) { return "<!doctype html><meta charset=utf-8><body>" + scripts; }
    // Replaces any earlier route for the path. With the policy, the headers become e.g.
    // "Content-Type: text/html\r\nContent-Security-Policy: …".
    void serve(const std::wstring& path, std::string body, std::wstring type, bool policy = true) {
        Route r;
        r.headers = L"Content-Type: " + type + (policy ? std::wstring(L"\r\n") + POLICY : std::wstring());
        r.body = std::move(body);
        routes_[path] = r;
    }
    // Only the synchronous result is checked; the page itself arrives later through the pump.
    void navigate(const std::wstring& url) { ASSERT_EQ(webview_->Navigate(url.c_str()), S_OK); }
    // The first message whose JSON is TEXT, waited for.
    const Message* wait_message(const std::wstring& json, double seconds = 20) {
        // Every pump round rescans all messages received so far. The result points into messages_,
        // and it is null when SECONDS run out.
        const Message* found = nullptr;
        pump_until(
            [&] {
                for (const auto& m : messages_)
                    if (m.json == json) found = &m;
                return found != nullptr;
            },
            seconds);
        return found;
    }
    // Does not wait; it sees only messages already dispatched.
    bool got_message(const std::wstring& json) const {
        for (const auto& m : messages_)
            if (m.json == json) return true;
        return false;
    }
    // Returns the script result as JSON text, e.g. "document.readyState" gives "\"complete\"". A
    // null result becomes an empty string.
    std::wstring run_script(const std::wstring& script) {
        std::wstring out;
        bool done = false;
        auto* h = make<ScriptDone>([&](HRESULT hr, LPCWSTR json) {
            EXPECT_EQ(hr, S_OK);
            out = json ? json : L"";
            done = true;
        });
        EXPECT_EQ(webview_->ExecuteScript(script.c_str(), h), S_OK);
        h->Release();
        EXPECT_TRUE(pump_until([&] { return done; }));
        return out;
    }
    // The page tabs of the browser, by URL.
    static std::vector<std::string> browser_tabs() {
        const std::string address = narrow(env(L"DOVRA_TEST_DEVTOOLS"));
        const auto colon = address.rfind(':');
        std::string body, error;
        std::vector<std::string> out;
        // A failed request, or a body that does not parse, gives an empty list.
        if (!standin::http_request(address.substr(0, colon), std::atoi(address.c_str() + colon + 1), "GET", "/json/list", body,
                                   error))
            return out;
        if (auto list = standin::parse_json(body))
            for (const auto& t : list->items)
                if (t["type"].str() == "page") out.push_back(t["url"].str());
        return out;
    }

    HWND window_ = nullptr;
    ICoreWebView2Environment* env_ = nullptr;
    ICoreWebView2Controller* controller_ = nullptr;
    ICoreWebView2* webview_ = nullptr;
    // Keyed by path with its leading slash; tests fill it before navigating.
    std::map<std::wstring, Route> routes_;
    std::vector<std::wstring> requested_;
    // Kept in arrival order.
    std::vector<Message> messages_;
    std::wstring record_path_;
};

// Without a browser address, creation must fail synchronously with ERROR_FILE_NOT_FOUND and must
// never call the completion handler.
TEST(StandinLoader, AnswersAsTheRealLoaderWithoutABrowser) {
    HMODULE loader = LoadLibraryW(env(L"DOVRA_TEST_STANDIN_DLL").c_str());
    ASSERT_NE(loader, nullptr);
    auto create = reinterpret_cast<CreateEnv>(reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    ASSERT_NE(create, nullptr);
    const std::wstring saved = env(L"DOVRA_TEST_DEVTOOLS");
    // The saved value is put back at the end so that the fixture tests can still find the browser.
    _wputenv_s(L"DOVRA_TEST_DEVTOOLS", L"");
    bool called = false;
    auto* done = make<EnvDone>([&](HRESULT, ICoreWebView2Environment*) { called = true; });
    EXPECT_EQ(create(nullptr, nullptr, nullptr, done), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    done->Release();
    // Gives a late, wrongly queued call to the handler time to show up.
    pump_for(0.3);
    EXPECT_FALSE(called) << "a failed start still called the handler";
    _wputenv_s(L"DOVRA_TEST_DEVTOOLS", saved.c_str());
}

// The handler's responses are what the page gets, and the browser enforces their policy: each row
// is a response and what the page reads of it.
TEST_F(StandinTest, PageGetsTheHandlersResponsesAndTheirPolicy) {
    struct Case {
        std::wstring path;
        Route route;
        std::string read;      // a promise-returning expression of the page over fetch(path)
        std::string expected;  // its value, as JSON
    };
    // The /empty row uses null_stream. The /bytes body is built with an explicit length so that
    // its leading NUL byte is kept.
    const std::vector<Case> cases = {
        {L"/gone", {410, L"Gone Fishing", L"Content-Type: text/plain", "x"}, "r => [r.status, r.statusText]", "[410,\"Gone Fishing\"]"},
        {L"/header", {200, L"OK", L"Content-Type: text/plain\r\nX-Standin: one, two", "x"}, "r => r.headers.get('x-standin')",
         "\"one, two\""},
        {L"/type", {200, L"OK", L"Content-Type: application/json", "{\"a\":1}"}, "r => r.json()", "{\"a\":1}"},
        {L"/empty", {204, L"No Content", L"", "", true}, "r => r.text().then(t => [r.status, t])", "[204,\"\"]"},
        {L"/bytes", {200, L"OK", L"Content-Type: application/octet-stream", std::string("\0\xff\x80\n", 4)},
         "r => r.arrayBuffer().then(b => Array.from(new Uint8Array(b)))", "[0,255,128,10]"},
    };
    // Each case adds a line such as "reads.push(fetch('/gone').then(r => [r.status,
    // r.statusText]));".
    std::string js = "const reads = [];\n";
    for (const auto& c : cases) {
        routes_[c.path] = c.route;
        js += "reads.push(fetch('" + narrow(c.path) + "').then(" + c.read + "));\n";
    }
    // Promise.all keeps case order, so the reads array lines up with the cases whatever order the
    // fetches finish in.
    js += "Promise.all(reads).then(v => chrome.webview.postMessage({reads: v}));\n"
          "chrome.webview.postMessage({ran: 'main.js'});\n";
    serve(L"/main.js", js, L"text/javascript");
    // The inline script must be refused under POLICY, while the same-origin /main.js may run.
    const std::string page = html("<script>chrome.webview.postMessage('inline ran')</script><script src=/main.js></script>");
    serve(L"/", page, L"text/html");
    serve(L"/unguarded", page, L"text/html", false);

    navigate(L"http://dovra.localhost/");
    std::wstring expected = L"{\"reads\":[";
    // Builds {"reads":[[410,"Gone Fishing"],"one, two",{"a":1},[204,""],[0,255,128,10]]} from the
    // rows in order.
    for (std::size_t i = 0; i < cases.size(); ++i) expected += (i ? L"," : L"") + widen(cases[i].expected);
    expected += L"]}";
    const Message* reads = wait_message(expected);
    ASSERT_NE(reads, nullptr) << "the page did not read the handler's responses as expected";
    EXPECT_EQ(reads->source, L"http://dovra.localhost/");
    EXPECT_TRUE(got_message(L"{\"ran\":\"main.js\"}"));
    // By now main.js has posted, and the inline script would have run before it, so its absence
    // here is conclusive.
    EXPECT_FALSE(got_message(L"\"inline ran\"")) << "the response's policy was not enforced";

    // The same page without the policy header: the inline script runs, so the refusal above was
    // the handler's policy at work.
    navigate(L"http://dovra.localhost/unguarded");
    EXPECT_NE(wait_message(L"\"inline ran\""), nullptr);
}

// Adds a second filter for the loopback server. The Requested handler sees these URIs but leaves
// them unanswered because they lack the dovra prefix.
TEST_F(StandinTest, RequestsLeftWithoutResponseGoToTheNetwork) {
    const std::wstring port = env(L"DOVRA_TEST_NETWORK_PORT");
    ASSERT_FALSE(port.empty()) << "the runner names its loopback server in DOVRA_TEST_NETWORK_PORT";
    const std::wstring base = L"http://127.0.0.1:" + port + L"/";
    ASSERT_EQ(webview_->AddWebResourceRequestedFilter((base + L"*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL), S_OK);
    navigate(base + L"network.html");
    const Message* m = wait_message(L"{\"from\":\"network\"}");
    ASSERT_NE(m, nullptr) << "the page from the network did not run";
    EXPECT_EQ(m->source, base + L"network.html");
    EXPECT_NE(std::find(requested_.begin(), requested_.end(), base + L"network.html"), requested_.end())
        << "the handler did not see the request it left alone";
}

TEST_F(StandinTest, MessagesGoBothWays) {
    // Keeps one listener and removes the other. postMessage(undefined) is expected to throw a
    // TypeError.
    serve(L"/main.js",
          "const keep = (e) => chrome.webview.postMessage({echo: e.data, type: e.type});\n"
          "const dropped = () => chrome.webview.postMessage('removed listener ran');\n"
          "chrome.webview.addEventListener('message', keep);\n"
          "chrome.webview.addEventListener('message', dropped);\n"
          "chrome.webview.removeEventListener('message', dropped);\n"
          "let thrown = 'nothing';\n"
          "try { chrome.webview.postMessage(undefined); } catch (e) { thrown = e.name; }\n"
          "chrome.webview.postMessage({ready: true, thrown, text: 'caf\\u00e9 \\ud83d\\ude00', lone: '\\ud800'});\n",
          L"text/javascript");
    serve(L"/", html("<script src=/main.js></script>"), L"text/html");
    navigate(L"http://dovra.localhost/");
    // JSON.stringify's text: non-ASCII as it is, a lone surrogate escaped.
    const Message* ready = wait_message(L"{\"ready\":true,\"thrown\":\"TypeError\",\"text\":\"caf\u00e9 \U0001F600\",\"lone\":\"\\ud800\"}");
    ASSERT_NE(ready, nullptr) << "no ready message";
    EXPECT_EQ(ready->source, L"http://dovra.localhost/");

    // Malformed JSON is refused synchronously and is never delivered; the echo count below
    // confirms that.
    EXPECT_EQ(webview_->PostWebMessageAsJson(L"{not json"), E_INVALIDARG);
    // The emoji is sent escaped; the page's re-stringified echo carries it as a raw character.
    ASSERT_EQ(webview_->PostWebMessageAsJson(L"{\"n\":[1,\"two\",null,{\"\u00e9\":\"\\ud83d\\ude00\"}]}"), S_OK);
    ASSERT_EQ(webview_->PostWebMessageAsJson(L"\"second\""), S_OK);
    EXPECT_NE(wait_message(L"{\"echo\":{\"n\":[1,\"two\",null,{\"\u00e9\":\"\U0001F600\"}]},\"type\":\"message\"}"), nullptr);
    EXPECT_NE(wait_message(L"{\"echo\":\"second\",\"type\":\"message\"}"), nullptr);
    // In order, each once, and never to the removed listener.
    std::vector<std::wstring> echoes;
    for (const auto& m : messages_)
        if (m.json.rfind(L"{\"echo\"", 0) == 0) echoes.push_back(m.json);
    // Exactly two echoes: the refused post never arrived and each good one arrived once. The
    // second echo must be "second", so order is kept.
    EXPECT_EQ(echoes.size(), 2u);
    if (echoes.size() == 2) {
        EXPECT_NE(echoes[1].find(L"second"), std::wstring::npos);
    }
    EXPECT_FALSE(got_message(L"\"removed listener ran\""));
}

// The setting holds from the next document on: postMessage then throws and the host's posts fail.
TEST_F(StandinTest, DisabledWebMessagesGoNeitherWay) {
    ICoreWebView2Settings* settings = nullptr;
    ASSERT_EQ(webview_->get_Settings(&settings), S_OK);
    // Turned off before the navigation, so the page below is the first document affected.
    ASSERT_EQ(settings->put_IsWebMessageEnabled(FALSE), S_OK);
    serve(L"/main.js",
          "try { chrome.webview.postMessage('sent'); window.__outcome = 'sent'; } catch (e) { window.__outcome = e.name; }",
          L"text/javascript");
    serve(L"/", html("<script src=/main.js></script>"), L"text/html");
    navigate(L"http://dovra.localhost/");
    // Polls until main.js has set __outcome. String(undefined) comes back as the JSON text
    // "\"undefined\"".
    ASSERT_TRUE(pump_until([&] { return run_script(L"String(window.__outcome)") != L"\"undefined\""; }));
    EXPECT_EQ(run_script(L"window.__outcome"), L"\"Error\"");
    // Host posts fail too while the setting is off.
    EXPECT_EQ(webview_->PostWebMessageAsJson(L"1"), E_ACCESSDENIED);
    EXPECT_FALSE(got_message(L"\"sent\""));

    ASSERT_EQ(settings->put_IsWebMessageEnabled(TRUE), S_OK);
    settings->Release();
    // The setting comes back on; the next document must be able to post again.
    pump_for(0.3);
    navigate(L"http://dovra.localhost/");
    EXPECT_NE(wait_message(L"\"sent\""), nullptr) << "messages stayed off after the setting came back";
}

TEST_F(StandinTest, ScriptsRunBeforeThePagesOwnInEveryDocument) {
    std::wstring id;
    bool added = false;
    auto* done = make<ScriptAdded>([&](HRESULT hr, LPCWSTR i) {
        EXPECT_EQ(hr, S_OK);
        id = i ? i : L"";
        added = true;
    });
    // The script counts its runs and records how many script elements exist when it runs.
    ASSERT_EQ(webview_->AddScriptToExecuteOnDocumentCreated(
                  L"window.__hostRuns = (window.__hostRuns || 0) + 1; window.__scriptsSeen = document.scripts.length;", done),
              S_OK);
    done->Release();
    ASSERT_TRUE(pump_until([&] { return added; }));
    EXPECT_FALSE(id.empty()) << "the completion handler got no id";
    serve(L"/main.js", "chrome.webview.postMessage({page: location.pathname, host: window.__hostRuns, seen: window.__scriptsSeen});",
          L"text/javascript");
    serve(L"/", html("<script src=/main.js></script>"), L"text/html");
    serve(L"/again", html("<script src=/main.js></script>"), L"text/html");
    navigate(L"http://dovra.localhost/");
    // host 1 and seen 0 mean the script ran once in this fresh document, before any of the page's
    // script elements.
    EXPECT_NE(wait_message(L"{\"page\":\"/\",\"host\":1,\"seen\":0}"), nullptr);
    navigate(L"http://dovra.localhost/again");
    // The count is 1 again on /again, so the script runs anew in each document rather than once
    // per web view.
    EXPECT_NE(wait_message(L"{\"page\":\"/again\",\"host\":1,\"seen\":0}"), nullptr);
}

TEST_F(StandinTest, NavigationStartingComesForEveryTopLevelNavigationAndCancelStopsIt) {
    std::vector<std::wstring> starts;
    std::vector<UINT64> ids;
    int documents = 0;
    EventRegistrationToken token{};
    // Cancels any navigation whose URI contains /blocked and records each URI and id in the order
    // they start.
    auto* starting = make<Starting>([&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        starts.push_back(take(uri));
        UINT64 id = 0;
        args->get_NavigationId(&id);
        ids.push_back(id);
        if (starts.back().find(L"/blocked") != std::wstring::npos) args->put_Cancel(TRUE);
    });
    ASSERT_EQ(webview_->add_NavigationStarting(starting, &token), S_OK);
    starting->Release();
    auto* loading = make<Loading>([&](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) { ++documents; });
    ASSERT_EQ(webview_->add_ContentLoading(loading, &token), S_OK);
    loading->Release();
    // Tries /blocked at once. A second later it posts where it still is and moves on to /next.
    serve(L"/first.js",
          "chrome.webview.postMessage('first');\n"
          "location.href = '/blocked';\n"
          "setTimeout(() => { chrome.webview.postMessage({still: location.href}); location.href = '/next'; }, 1000);",
          L"text/javascript");
    serve(L"/next.js", "chrome.webview.postMessage('next');", L"text/javascript");
    serve(L"/", html("<script src=/first.js></script>"), L"text/html");
    serve(L"/next", html("<script src=/next.js></script>"), L"text/html");
    // Served without the policy, so its inline script would post if the cancelled page ever
    // loaded.
    serve(L"/blocked", html("<script>chrome.webview.postMessage('blocked page ran')</script>"), L"text/html", false);

    navigate(L"http://dovra.localhost/");
    ASSERT_NE(wait_message(L"\"next\""), nullptr);
    const std::vector<std::wstring> expected = {L"http://dovra.localhost/", L"http://dovra.localhost/blocked",
                                                L"http://dovra.localhost/next"};
    EXPECT_EQ(starts, expected);
    ASSERT_EQ(ids.size(), 3u);
    // Ids must strictly increase, e.g. 1, 2, 3; equal ids fail.
    EXPECT_TRUE(ids[0] < ids[1] && ids[1] < ids[2]) << "each navigation has its own id";
    EXPECT_TRUE(got_message(L"{\"still\":\"http://dovra.localhost/\"}")) << "the cancelled navigation left the page";
    EXPECT_FALSE(got_message(L"\"blocked page ran\""));
    // A cancelled navigation must not even reach the Requested handler.
    EXPECT_EQ(std::count(requested_.begin(), requested_.end(), L"http://dovra.localhost/blocked"), 0)
        << "a cancelled navigation still asked for its document";
    // Two documents, "/" and "/next"; the cancelled /blocked adds none.
    EXPECT_EQ(documents, 2) << "ContentLoading once per document";
    LPWSTR source = nullptr;
    ASSERT_EQ(webview_->get_Source(&source), S_OK);
    EXPECT_EQ(take(source), L"http://dovra.localhost/next");
}

TEST_F(StandinTest, HandledNewWindowRequestsOpenNothing) {
    std::vector<std::wstring> asked;
    // Captured by reference, so changing it later changes what the handler does.
    bool handle = true;
    EventRegistrationToken token{};
    auto* new_window = make<NewWindow>([&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        asked.push_back(take(uri));
        if (handle) args->put_Handled(TRUE);
    });
    ASSERT_EQ(webview_->add_NewWindowRequested(new_window, &token), S_OK);
    new_window->Release();
    // Three new-window requests in a fixed order: window.open, a _blank link and a named target.
    // The _self click navigates this view and produces the "self" message.
    serve(L"/main.js",
          "const w = window.open('/opened', 'x');\n"
          "document.getElementById('blank').click();\n"
          "document.getElementById('named').click();\n"
          "document.getElementById('self').click();\n",
          L"text/javascript");
    serve(L"/", html("<a id=blank target=_blank href=/linked>a</a><a id=named target=elsewhere href=/named>b</a>"
                     "<a id=self target=_self href=/self>c</a><script src=/main.js></script>"),
          L"text/html");
    serve(L"/self", html("<script src=/self.js></script>"), L"text/html");
    serve(L"/self.js", "chrome.webview.postMessage('self')", L"text/javascript");
    navigate(L"http://dovra.localhost/");
    ASSERT_NE(wait_message(L"\"self\""), nullptr) << "a link to the same window did not navigate";
    // The result is not asserted; the comparison below reports any shortfall.
    pump_until([&] { return asked.size() >= 3; }, 5);
    const std::vector<std::wstring> expected = {L"http://dovra.localhost/opened", L"http://dovra.localhost/linked",
                                                L"http://dovra.localhost/named"};
    EXPECT_EQ(asked, expected);
    // Gives the browser time to open tabs it should not have before they are listed.
    pump_for(0.5);
    for (const auto& url : browser_tabs())
        EXPECT_EQ(url.find("/opened") == std::string::npos && url.find("/linked") == std::string::npos &&
                      url.find("/named") == std::string::npos,
                  true)
            << "a handled request opened " << url;
    for (const auto& r : requested_) EXPECT_EQ(r.find(L"/opened"), std::wstring::npos) << "the new window loaded";

    // Left unhandled, the request opens its window after all (here a tab of the browser).
    handle = false;
    // A loopback URL outside the dovra origin, served by the runner's network server.
    const std::string free_url = "http://127.0.0.1:" + narrow(env(L"DOVRA_TEST_NETWORK_PORT")) + "/network.html";
    // The page's window.open returns null, as String(null) shows, even though a tab opens in the
    // browser.
    EXPECT_EQ(run_script(L"String(window.open('" + widen(free_url) + L"'))"), L"\"null\"");
    // The unhandled request must show up as a browser tab within 10 seconds.
    EXPECT_TRUE(pump_until(
        [&] {
            for (const auto& url : browser_tabs())
                if (url == free_url) return true;
            return false;
        },
        10))
        << "an unhandled request opened no window";
}

TEST_F(StandinTest, DownloadsReachTheHostAndCancelledOnesNeverStart) {
    ICoreWebView2_4* view4 = nullptr;
    // DownloadStarting is reached only through ICoreWebView2_4.
    ASSERT_EQ(webview_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(&view4)), S_OK);
    std::vector<std::wstring> names;
    EventRegistrationToken token{};
    // Records the proposed file path, then cancels and handles every download.
    auto* download = make<Download>([&](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
        LPWSTR path = nullptr;
        args->get_ResultFilePath(&path);
        names.push_back(take(path));
        args->put_Cancel(TRUE);
        args->put_Handled(TRUE);
    });
    ASSERT_EQ(view4->add_DownloadStarting(download, &token), S_OK);
    download->Release();
    // Only the interface pointer is released; the registration stays on the web view.
    view4->Release();
    routes_[L"/file.bin"] = Route{200, L"OK", L"Content-Type: application/octet-stream", "payload"};
    serve(L"/main.js", "document.getElementById('d').click();", L"text/javascript");
    serve(L"/", html("<a id=d download href=/file.bin>d</a><script src=/main.js></script>"), L"text/html");
    navigate(L"http://dovra.localhost/");
    ASSERT_TRUE(pump_until([&] { return !names.empty(); }, 10)) << "no DownloadStarting";
    // The path comes back as a bare file name, not a full path.
    EXPECT_EQ(names[0], L"file.bin");
    pump_for(0.3);
    const std::string record = read_file(record_path_);
    EXPECT_NE(record.find("{\"call\":\"DownloadStarting\",\"uri\":\"http://dovra.localhost/file.bin\",\"cancel\":true,\"handled\":true}"),
              std::string::npos)
        << record;
}

TEST_F(StandinTest, BoundsSetTheViewportAndWhatTheBrowserCannotHonourIsRecorded) {
    // 480×280 matches the window's size, and the viewport check below expects it.
    ASSERT_EQ(controller_->put_Bounds(RECT{0, 0, 480, 280}), S_OK);
    ICoreWebView2Controller2* c2 = nullptr;
    ASSERT_EQ(controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(&c2)), S_OK);
    // A colour with alpha 128 is refused; only an opaque alpha of 255 is accepted.
    EXPECT_EQ(c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{128, 1, 2, 3}), E_INVALIDARG);
    EXPECT_EQ(c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 10, 13, 20}), S_OK);
    c2->Release();
    ICoreWebView2Settings* settings = nullptr;
    ASSERT_EQ(webview_->get_Settings(&settings), S_OK);
    EXPECT_EQ(settings->put_AreDevToolsEnabled(FALSE), S_OK);
    EXPECT_EQ(settings->put_IsZoomControlEnabled(FALSE), S_OK);
    EXPECT_EQ(settings->put_AreDefaultContextMenusEnabled(FALSE), S_OK);
    ICoreWebView2Settings3* settings3 = nullptr;
    ASSERT_EQ(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(&settings3)), S_OK);
    EXPECT_EQ(settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE), S_OK);
    BOOL keys = TRUE;
    // The getter must return what the setter stored, even though the browser cannot honour it.
    settings3->get_AreBrowserAcceleratorKeysEnabled(&keys);
    EXPECT_FALSE(keys);
    settings3->Release();
    settings->Release();
    EXPECT_EQ(controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC), S_OK);
    EXPECT_EQ(controller_->NotifyParentWindowPositionChanged(), S_OK);

    serve(L"/", html("<style>html,body{background:transparent}</style>"), L"text/html");
    navigate(L"http://dovra.localhost/");
    // Polls through run_script, which pumps in turn, until the document has finished loading.
    ASSERT_TRUE(pump_until([&] { return run_script(L"document.readyState") == L"\"complete\""; }));
    // The page's viewport equals the bounds at a pixel ratio of 1, matching the recorded dpi of
    // 96.
    EXPECT_EQ(run_script(L"[innerWidth, innerHeight, devicePixelRatio]"), L"[480,280,1]");

    const std::string record = read_file(record_path_);
    // Each call must appear as one JSON record line. For example, the colour {255,10,13,20} is
    // recorded as r 10, g 13, b 20 and a 1.
    for (const char* line : {"{\"call\":\"put_AreDevToolsEnabled\",\"value\":false}",
                             "{\"call\":\"put_IsZoomControlEnabled\",\"value\":false}",
                             "{\"call\":\"put_AreDefaultContextMenusEnabled\",\"value\":false}",
                             "{\"call\":\"put_AreBrowserAcceleratorKeysEnabled\",\"value\":false}",
                             "{\"call\":\"put_DefaultBackgroundColor\",\"value\":{\"r\":10,\"g\":13,\"b\":20,\"a\":1}}",
                             "{\"call\":\"put_Bounds\",\"value\":[0,0,480,280],\"viewport\":[480,280],\"dpi\":96}",
                             "{\"call\":\"MoveFocus\",\"value\":0}", "{\"call\":\"NotifyParentWindowPositionChanged\"}"})
        EXPECT_NE(record.find(line), std::string::npos) << "not recorded: " << line << "\n" << record;

    // Closed, the tab is gone from the browser and the web view refuses further calls.
    ASSERT_EQ(controller_->Close(), S_OK);
    // Once closed, the web view refuses navigation with ERROR_INVALID_STATE.
    EXPECT_EQ(webview_->Navigate(L"http://dovra.localhost/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    // Waits up to 10 seconds for the tab to leave the browser; the loop below reports any tab that
    // remains.
    pump_until(
        [] {
            for (const auto& url : browser_tabs())
                if (url == "http://dovra.localhost/") return false;
            return true;
        },
        10);
    for (const auto& url : browser_tabs()) EXPECT_NE(url, "http://dovra.localhost/") << "the closed tab is still open";
}

}  // namespace
