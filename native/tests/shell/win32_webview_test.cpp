// The Win32 engine's use of the web view, through a recording stand-in of the loader's entry point
// (there is no WebView2 runtime here): which settings it turns off, which handlers it registers,
// that a refused registration fails the start, that every request of the origin is answered, that
// downloads are cancelled, that window moves are reported and that only the application's own
// documents are answered. The stand-ins are written against the SDK's C declarations (each a table
// of functions), so every method the engine does not use answers E_NOTIMPL.
#define CINTERFACE
#define COBJMACROS
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "WebView2.h"
#include "launcher_context.hpp"
#include "os/windows/wide.hpp"
#include "shell/engine.hpp"
#include "shell/win32/native_window.hpp"
#include "shell/win32/webview_seam.hpp"

namespace sh = dovra::platform::shell;
namespace win = dovra::platform::os::win;

namespace {

// ---- the stand-in ------------------------------------------------------------------------------

struct Response {
    // Holds what one successful CreateWebResourceResponse call was given: the status, and the
    // reason and header text converted to UTF-8. It also holds the stream's bytes; has_body tells
    // a null stream apart from an empty one.
    int status = 0;
    std::string reason, headers, body;
    bool has_body = false;
};

// Holds the state of one test case, reached by the vtable functions through g_world. Each case's
// fixture points g_world at its own World in SetUp and sets it back to null in TearDown, so these
// functions may only run while a case is under way.
struct World {
    std::vector<std::string> calls;            // in call order
    std::map<std::string, HRESULT> refuse;     // a call's name -> what it answers instead of S_OK
    std::vector<Response> responses;           // each one made
    // Counted down by create_response. With 2, the first two calls answer E_OUTOFMEMORY and the
    // third succeeds.
    int response_failures = 0;                 // so many CreateWebResourceResponse calls fail first
    int notified_moves = 0;
    // The handlers the engine registered, each kept with an extra AddRef by the matching add_
    // function so the test can raise that event later; null until registration succeeds.
    ICoreWebView2WebResourceRequestedEventHandler* requested = nullptr;
    ICoreWebView2DownloadStartingEventHandler* download = nullptr;
    ICoreWebView2WebMessageReceivedEventHandler* received = nullptr;
    std::vector<std::string> posted;           // what the engine posted to the page, in order

    // Records the call as its name alone, or as name, space and detail (e.g. "put_IsScriptEnabled
    // 0"). It answers whatever is refused under the bare name, so a refusal applies whatever the
    // argument was.
    HRESULT call(const std::string& name, const std::string& detail = {}) {
        calls.push_back(detail.empty() ? name : name + " " + detail);
        auto it = refuse.find(name);
        return it == refuse.end() ? S_OK : it->second;
    }
};
// Vtable functions get only the interface pointer, so they reach the case's World through this
// global.
World* g_world = nullptr;

// Fills every vtable slot that a test does not give a function of its own.
HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }
// AddRef and Release both answer 1. The objects are function-local statics, so no count is kept
// and nothing is ever freed.
ULONG STDMETHODCALLTYPE one(void*) { return 1; }

// Every slot answers E_NOTIMPL until the test gives it a function (the callee ignores arguments it
// does not read, as the x64 convention allows).
template <class Vtbl>
Vtbl unimplemented() {
    Vtbl v;
    // Treats the table as a flat array of pointers. This holds because every member of an SDK
    // vtable is a function pointer of the same size.
    void** slots = reinterpret_cast<void**>(&v);
    for (std::size_t i = 0; i < sizeof v / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&not_implemented);
    // AddRef and Release are set after the loop. The engine takes and drops references freely, and
    // E_NOTIMPL would come back to it as a reference count.
    v.AddRef = reinterpret_cast<decltype(v.AddRef)>(reinterpret_cast<void*>(&one));
    v.Release = reinterpret_cast<decltype(v.Release)>(reinterpret_cast<void*>(&one));
    return v;
}

// The C interface struct's only member is lpVtbl, so the address of iface is the interface pointer
// handed to the engine.
template <class I>
struct Object {
    I iface;
};

// Answers `self` for IUnknown and the listed interfaces, unless the world refuses "QueryInterface <name>".
template <class I>
HRESULT query(I* self, REFIID riid, void** out, std::initializer_list<std::pair<const IID*, const char*>> ids) {
    *out = nullptr;
    // IUnknown is answered before the list is checked, so no refusal can make it fail.
    if (IsEqualIID(riid, IID_IUnknown)) {
        *out = self;
        return S_OK;
    }
    // A listed IID is answered with self unless the world refuses "QueryInterface <name>". For
    // example, refuse["QueryInterface Settings3"] = E_UNEXPECTED makes that query fail while
    // Settings and Settings2 still succeed.
    for (auto [iid, name] : ids) {
        if (!IsEqualIID(riid, *iid)) continue;
        if (auto it = g_world->refuse.find(std::string("QueryInterface ") + name); it != g_world->refuse.end())
            return it->second;
        *out = self;
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Any nonzero BOOL gives "1", so a recorded line shows on or off rather than the exact value.
std::string bool_text(BOOL b) { return b ? "1" : "0"; }

// Settings.
HRESULT STDMETHODCALLTYPE settings_qi(ICoreWebView2Settings3* s, REFIID riid, void** out) {
    // One object answers all three settings IIDs, since each later C table starts with the earlier
    // one's slots.
    return query(s, riid, out, {{&IID_ICoreWebView2Settings, "Settings"}, {&IID_ICoreWebView2Settings2, "Settings2"},
                                {&IID_ICoreWebView2Settings3, "Settings3"}});
}
// Defines put_<name>. It records "put_<name> 1" or "put_<name> 0" and answers what the world
// refuses under "put_<name>".
#define SETTING(name)                                                              \
    HRESULT STDMETHODCALLTYPE put_##name(ICoreWebView2Settings3*, BOOL value) {    \
        return g_world->call("put_" #name, bool_text(value));                      \
    }
SETTING(AreDevToolsEnabled)
SETTING(IsZoomControlEnabled)
SETTING(IsStatusBarEnabled)
SETTING(IsWebMessageEnabled)
SETTING(IsScriptEnabled)
SETTING(AreDefaultContextMenusEnabled)
SETTING(AreBrowserAcceleratorKeysEnabled)
#undef SETTING

Object<ICoreWebView2Settings3>& settings() {
    // Built once, on first use. Later cases reuse the same table; only g_world changes between
    // them.
    static ICoreWebView2Settings3Vtbl vt = [] {
        auto v = unimplemented<ICoreWebView2Settings3Vtbl>();
        v.QueryInterface = settings_qi;
        v.put_AreDevToolsEnabled = put_AreDevToolsEnabled;
        v.put_IsZoomControlEnabled = put_IsZoomControlEnabled;
        v.put_IsStatusBarEnabled = put_IsStatusBarEnabled;
        v.put_IsWebMessageEnabled = put_IsWebMessageEnabled;
        v.put_IsScriptEnabled = put_IsScriptEnabled;
        v.put_AreDefaultContextMenusEnabled = put_AreDefaultContextMenusEnabled;
        v.put_AreBrowserAcceleratorKeysEnabled = put_AreBrowserAcceleratorKeysEnabled;
        return v;
    }();
    // Static, so the pointer the engine keeps stays valid after start() returns and across cases.
    static Object<ICoreWebView2Settings3> o{{&vt}};
    return o;
}

// The web view.
HRESULT STDMETHODCALLTYPE webview_qi(ICoreWebView2_4* w, REFIID riid, void** out) {
    // One object answers ICoreWebView2 through _4. The refusal test blocks "QueryInterface
    // ICoreWebView2_4" to make the engine's query for it fail.
    return query(w, riid, out, {{&IID_ICoreWebView2, "ICoreWebView2"}, {&IID_ICoreWebView2_2, "ICoreWebView2_2"},
                                {&IID_ICoreWebView2_3, "ICoreWebView2_3"}, {&IID_ICoreWebView2_4, "ICoreWebView2_4"}});
}
// The out pointer is set before the call is recorded, so the engine gets the object even when
// get_Settings is refused and only the HRESULT tells it.
HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2_4*, ICoreWebView2Settings** out) {
    *out = reinterpret_cast<ICoreWebView2Settings*>(&settings().iface);
    return g_world->call("get_Settings");
}
// Completes at once, inside the call, with S_OK and id L"1". It records nothing and cannot be
// refused.
HRESULT STDMETHODCALLTYPE add_script(ICoreWebView2_4*, LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) {
    h->lpVtbl->Invoke(h, S_OK, L"1");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE add_filter(ICoreWebView2_4*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    return g_world->call("AddWebResourceRequestedFilter", win::wide_to_utf8(uri) + " " + std::to_string(context));
}
// Defines add_<name>. It sets the token, records the call and runs keep only on success, so a
// refused registration leaves World's handler pointer null.
#define EVENT(name, Handler, keep)                                                                      \
    HRESULT STDMETHODCALLTYPE add_##name(ICoreWebView2_4*, Handler* h, EventRegistrationToken* token) { \
        token->value = 1;                                                                               \
        const HRESULT hr = g_world->call("add_" #name);                                                 \
        if (SUCCEEDED(hr)) keep;                                                                        \
        return hr;                                                                                      \
    }
// A registered handler is kept, as the web view keeps it: the engine lets go of its own reference.
EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler,
      (h->lpVtbl->AddRef(h), g_world->requested = h))
EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, (void)h)
EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, (void)h)
EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, (void)h)
EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, (h->lpVtbl->AddRef(h), g_world->received = h))
EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, (h->lpVtbl->AddRef(h), g_world->download = h))
#undef EVENT
HRESULT STDMETHODCALLTYPE navigate(ICoreWebView2_4*, LPCWSTR uri) { return g_world->call("Navigate", win::wide_to_utf8(uri)); }
// Keeps each posted message as UTF-8, in order, and never fails, so the message test sees every
// reply.
HRESULT STDMETHODCALLTYPE post_json(ICoreWebView2_4*, LPCWSTR json) {
    g_world->posted.push_back(win::wide_to_utf8(json));
    return S_OK;
}

// Only the methods named here are filled; any other call on the web view answers E_NOTIMPL.
Object<ICoreWebView2_4>& webview() {
    static ICoreWebView2_4Vtbl vt = [] {
        auto v = unimplemented<ICoreWebView2_4Vtbl>();
        v.QueryInterface = webview_qi;
        v.get_Settings = get_Settings;
        v.AddScriptToExecuteOnDocumentCreated = add_script;
        v.AddWebResourceRequestedFilter = add_filter;
        v.add_WebResourceRequested = add_WebResourceRequested;
        v.add_NavigationStarting = add_NavigationStarting;
        v.add_NewWindowRequested = add_NewWindowRequested;
        v.add_ContentLoading = add_ContentLoading;
        v.add_WebMessageReceived = add_WebMessageReceived;
        v.add_DownloadStarting = add_DownloadStarting;
        v.Navigate = navigate;
        v.PostWebMessageAsJson = post_json;
        return v;
    }();
    static Object<ICoreWebView2_4> o{{&vt}};
    return o;
}

// The controller.
HRESULT STDMETHODCALLTYPE controller_qi(ICoreWebView2Controller* c, REFIID riid, void** out) {
    // Only ICoreWebView2Controller and IUnknown are answered; refusing "QueryInterface
    // ICoreWebView2Controller" would fail that query.
    return query(c, riid, out, {{&IID_ICoreWebView2Controller, "ICoreWebView2Controller"}});
}
// Always hands out the same web view and never fails. A start can fail only where the world
// refuses a call.
HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2Controller*, ICoreWebView2** out) {
    *out = reinterpret_cast<ICoreWebView2*>(&webview().iface);
    return S_OK;
}
// Counts calls; the window-move test compares the count before and after each move.
HRESULT STDMETHODCALLTYPE notify_moved(ICoreWebView2Controller*) {
    ++g_world->notified_moves;
    return S_OK;
}

// Only QueryInterface, get_CoreWebView2 and NotifyParentWindowPositionChanged are filled; other
// controller calls answer E_NOTIMPL.
Object<ICoreWebView2Controller>& controller() {
    static ICoreWebView2ControllerVtbl vt = [] {
        auto v = unimplemented<ICoreWebView2ControllerVtbl>();
        v.QueryInterface = controller_qi;
        v.get_CoreWebView2 = get_CoreWebView2;
        v.NotifyParentWindowPositionChanged = notify_moved;
        return v;
    }();
    static Object<ICoreWebView2Controller> o{{&vt}};
    return o;
}

// A made response: only IUnknown.
Object<ICoreWebView2WebResourceResponse>& response_object() {
    // Every slot except AddRef and Release answers E_NOTIMPL. The tests look only at what
    // create_response recorded, never at this object.
    static ICoreWebView2WebResourceResponseVtbl vt = unimplemented<ICoreWebView2WebResourceResponseVtbl>();
    static Object<ICoreWebView2WebResourceResponse> o{{&vt}};
    return o;
}

// The environment.
HRESULT STDMETHODCALLTYPE create_controller(ICoreWebView2Environment*, HWND,
                                            ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) {
    // Completes inside the call and answers what the engine's completion handler answers.
    return h->lpVtbl->Invoke(h, S_OK, &controller().iface);
}
HRESULT STDMETHODCALLTYPE create_response(ICoreWebView2Environment*, IStream* content, int status, LPCWSTR reason,
                                          LPCWSTR headers, ICoreWebView2WebResourceResponse** out) {
    *out = nullptr;
    // While the count is above zero, each call fails and lowers it by one. The request rows expect
    // this: with 1, a 404 with body once the file's answer fails; with 2, a 404 with no body on
    // the third attempt.
    if (g_world->response_failures > 0) {
        --g_world->response_failures;
        return E_OUTOFMEMORY;
    }
    Response r;
    r.status = status;
    r.reason = win::wide_to_utf8(reason);
    r.headers = win::wide_to_utf8(headers);
    // A null stream is recorded as no body, which the last request row checks.
    if (content) {
        r.has_body = true;
        // Reads until Read fails or gives zero bytes, appending each chunk as it comes.
        char buf[4096];
        ULONG n = 0;
        while (SUCCEEDED(content->lpVtbl->Read(content, buf, sizeof buf, &n)) && n > 0) r.body.append(buf, n);
    }
    // Only successful calls are kept, so failed attempts never show up among the responses.
    g_world->responses.push_back(std::move(r));
    *out = &response_object().iface;
    return S_OK;
}

// Only controller creation and response creation are filled; other environment calls answer
// E_NOTIMPL.
Object<ICoreWebView2Environment>& environment() {
    static ICoreWebView2EnvironmentVtbl vt = [] {
        auto v = unimplemented<ICoreWebView2EnvironmentVtbl>();
        v.CreateCoreWebView2Controller = create_controller;
        v.CreateWebResourceResponse = create_response;
        return v;
    }();
    static Object<ICoreWebView2Environment> o{{&vt}};
    return o;
}

// Given to the engine in place of the loader's entry point. It completes inside the call, so the
// chain from environment to controller to web view runs entirely within shell_core_start.
HRESULT STDAPICALLTYPE create_environment(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    return done->lpVtbl->Invoke(done, S_OK, &environment().iface);
}

// A text the caller frees with CoTaskMemFree, as the web view hands them out.
HRESULT co_text(const std::wstring& text, LPWSTR* out) {
    // The size includes the terminating null, e.g. L"ab" copies 3 wide characters (6 bytes). An
    // empty text gives a buffer holding only the null.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    std::memcpy(*out, text.c_str(), bytes);
    return S_OK;
}

// One request's event arguments: what reading it gives, and what the handler answered.
struct RequestArgs {
    // The handler's calls reach these fields through g_request rather than through the iface
    // pointer.
    ICoreWebView2WebResourceRequestedEventArgs iface;
    // request_result and uri_result choose what get_Request and get_Uri answer, so a row can make
    // the request or its URI unreadable.
    HRESULT request_result = S_OK;
    ICoreWebView2WebResourceRequest request;
    HRESULT uri_result = S_OK;
    std::wstring uri;
    // Counts the non-null responses the handler set. Each row expects exactly one, meaning no
    // request is left unanswered.
    int answers = 0;
};
// Points at the row being raised only while its handler runs, then is set back to null.
RequestArgs* g_request = nullptr;

HRESULT STDMETHODCALLTYPE get_Uri(ICoreWebView2WebResourceRequest*, LPWSTR* out) {
    *out = nullptr;
    // A failing uri_result is answered as it is, with *out left null.
    if (FAILED(g_request->uri_result)) return g_request->uri_result;
    return co_text(g_request->uri, out);
}
HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequestedEventArgs*, ICoreWebView2WebResourceRequest** out) {
    *out = SUCCEEDED(g_request->request_result) ? &g_request->request : nullptr;
    return g_request->request_result;
}
HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceRequestedEventArgs*, ICoreWebView2WebResourceResponse* r) {
    // A null response is not counted, so clearing the answer does not pass for answering.
    if (r) ++g_request->answers;
    return S_OK;
}

// One web message's event arguments: the posting document's URL and the message.
struct MessageArgs {
    // source is what get_Source answers and json what get_WebMessageAsJson answers, each as a
    // fresh CoTaskMem copy.
    ICoreWebView2WebMessageReceivedEventArgs iface;
    std::wstring source, json;
};
// Set around one handler call, like g_request.
MessageArgs* g_message = nullptr;

HRESULT STDMETHODCALLTYPE get_Source(ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR* out) {
    return co_text(g_message->source, out);
}
HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR* out) {
    return co_text(g_message->json, out);
}

// One download's event arguments.
HRESULT STDMETHODCALLTYPE put_Cancel(ICoreWebView2DownloadStartingEventArgs*, BOOL v) {
    // Goes through World::call, so the download test sees Cancel and Handled in the order the
    // engine sets them.
    return g_world->call("download put_Cancel", bool_text(v));
}
HRESULT STDMETHODCALLTYPE put_Handled(ICoreWebView2DownloadStartingEventArgs*, BOOL v) {
    return g_world->call("download put_Handled", bool_text(v));
}

// ---- the engine over it -------------------------------------------------------------------------

std::string temp_file(const char* name) {
    // GetTempPathA gives the directory with a trailing backslash, so the name is appended
    // directly.
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + name;
}

std::string file_text(const std::string& path) {
    // Reads the whole file as bytes. A missing file gives the empty string, which the checks treat
    // as no message box shown.
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Each case runs against its own World and box file, and start() builds a new core over the
// recording objects.
class Win32WebView : public ::testing::Test {
protected:
    // Installed as g_world in SetUp; the refusal test resets it in place, so the pointer stays
    // valid.
    World world;
    // One of this process's own: the cases run side by side as programs of their own.
    std::string box = temp_file(("dovra-webview-test-box-" + std::to_string(GetCurrentProcessId()) + ".txt").c_str());

    // Points the vtable functions at this case's World and puts create_environment in the loader's
    // place. It also deletes any old box file and names that file through DOVRA_TEST_MESSAGE_BOX,
    // where the engine's message-box text is expected to land.
    void SetUp() override {
        g_world = &world;
        sh::set_webview_environment_for_tests(create_environment);
        DeleteFileA(box.c_str());
        _wputenv_s(L"DOVRA_TEST_MESSAGE_BOX", win::utf8_to_wide(box).c_str());
    }
    // Undoes SetUp so no later case runs against this World. With an empty value, _wputenv_s
    // removes the variable.
    void TearDown() override {
        sh::set_webview_environment_for_tests(nullptr);
        _wputenv_s(L"DOVRA_TEST_MESSAGE_BOX", L"");
        g_world = nullptr;
    }
    // Each call starts a fresh core with the test launcher context and the real engine, over the
    // same static objects.
    sh::ShellResult<std::shared_ptr<sh::ShellCore>> start() {
        return sh::shell_core_start(sh::app_builder_new(), dovra::tests::shell::launcher_context(), sh::make_engine());
    }
    // Matches one whole recorded line, detail included, anywhere in the calls.
    bool called(const std::string& line) const {
        return std::find(world.calls.begin(), world.calls.end(), line) != world.calls.end();
    }
};

TEST_F(Win32WebView, BrowserKeysMenusAndDownloadsAreOffAndEveryHandlerIsRegistered) {
    auto started = start();
    ASSERT_TRUE(started) << started.error().message;
    // Each line must appear somewhere in the calls; their order is not checked here. The detail 0
    // means the setting was switched off.
    for (const char* line : {"put_AreBrowserAcceleratorKeysEnabled 0", "put_AreDefaultContextMenusEnabled 0",
                             "put_AreDevToolsEnabled 0", "put_IsZoomControlEnabled 0",
                             "AddWebResourceRequestedFilter http://dovra.localhost/* 0", "add_WebResourceRequested",
                             "add_NavigationStarting", "add_NewWindowRequested", "add_DownloadStarting",
                             "add_ContentLoading", "add_WebMessageReceived", "Navigate http://dovra.localhost/index.html"})
        EXPECT_TRUE(called(line)) << line;

    // A download the page starts is cancelled, and shows nothing.
    ASSERT_NE(world.download, nullptr);
    // Only Cancel and Handled are filled, so any other read of the download's arguments answers
    // E_NOTIMPL.
    static ICoreWebView2DownloadStartingEventArgsVtbl vt = [] {
        auto v = unimplemented<ICoreWebView2DownloadStartingEventArgsVtbl>();
        v.put_Cancel = put_Cancel;
        v.put_Handled = put_Handled;
        return v;
    }();
    // A stack object is enough, because the handler is invoked inside the call below.
    ICoreWebView2DownloadStartingEventArgs args{&vt};
    // Cleared so that only the handler's own calls are compared, in their order.
    world.calls.clear();
    // Raised as the web view would raise it, with the web view object as the sender.
    world.download->lpVtbl->Invoke(world.download, reinterpret_cast<ICoreWebView2*>(&webview().iface), &args);
    EXPECT_EQ(world.calls, (std::vector<std::string>{"download put_Cancel 1", "download put_Handled 1"}));
}

TEST_F(Win32WebView, ARefusedSettingOrHandlerRegistrationFailsTheStartWithTheRuntimeMessage) {
    const char* refused[] = {"put_AreBrowserAcceleratorKeysEnabled", "put_AreDefaultContextMenusEnabled",
                             "QueryInterface Settings3",             "AddWebResourceRequestedFilter",
                             "add_WebResourceRequested",             "add_NavigationStarting",
                             "add_NewWindowRequested",               "QueryInterface ICoreWebView2_4",
                             "add_DownloadStarting",                 "add_ContentLoading",
                             "add_WebMessageReceived"};
    // Each name is refused alone, in a fresh World, so every start fails on exactly one refusal.
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        // Assigns in place, so g_world still points at this case's World.
        world = World{};
        // E_UNEXPECTED is 0x8000FFFF, which the error message must show in hex.
        world.refuse[name] = E_UNEXPECTED;
        // Removed for each name, so the text found afterwards comes from this start's message box.
        DeleteFileA(box.c_str());
        auto started = start();
        ASSERT_FALSE(started);
        // rfind from position 0 is a prefix check: the message must begin with these words.
        EXPECT_EQ(started.error().message.rfind("WebView2 runtime unavailable: cannot ", 0), 0u) << started.error().message;
        EXPECT_NE(started.error().message.find("0x8000FFFF"), std::string::npos) << started.error().message;
        EXPECT_NE(file_text(box).find("Microsoft Edge WebView2 Runtime"), std::string::npos);
        // A failed start must not go on to load the page.
        EXPECT_FALSE(called("Navigate http://dovra.localhost/index.html")) << "the page was loaded all the same";
    }
}

TEST_F(Win32WebView, EveryRequestOfTheOriginIsAnsweredEvenWhenItCannotBeRead) {
    auto started = start();
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_NE(world.requested, nullptr);
    // Static tables, built once. The args and request objects of each row point at them.
    static ICoreWebView2WebResourceRequestedEventArgsVtbl args_vt = [] {
        auto v = unimplemented<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
        v.get_Request = get_Request;
        v.put_Response = put_Response;
        return v;
    }();
    static ICoreWebView2WebResourceRequestVtbl request_vt = [] {
        auto v = unimplemented<ICoreWebView2WebResourceRequestVtbl>();
        v.get_Uri = get_Uri;
        return v;
    }();
    // The policy the 404 answer must carry in full.
    const std::string policy = dovra::tests::shell::launcher_context().content_security_policy;
    struct Row {
        const char* what;
        std::wstring uri;
        HRESULT request_result, uri_result;
        int response_failures;
        int status;
        bool body;  // a body stream was given
    };
    // The last column says whether a body stream was given. Rows that fail to read the request or
    // URI still expect a 404 with a body.
    const Row rows[] = {
        {"a page file", L"http://dovra.localhost/index.html", S_OK, S_OK, 0, 200, true},
        {"a path outside the table", L"http://dovra.localhost/nope.js", S_OK, S_OK, 0, 404, true},
        {"a request that cannot be read", L"", E_FAIL, S_OK, 0, 404, true},
        {"a URI that cannot be read", L"", S_OK, E_OUTOFMEMORY, 0, 404, true},
        {"the file's answer cannot be made", L"http://dovra.localhost/index.html", S_OK, S_OK, 1, 404, true},
        {"no answer with a body can be made", L"http://dovra.localhost/index.html", S_OK, S_OK, 2, 404, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh object for each row, with answers at 0; g_request points at it only while the
        // handler runs.
        RequestArgs args{{&args_vt}, r.request_result, {&request_vt}, r.uri_result, r.uri, 0};
        g_request = &args;
        world.responses.clear();
        // Sets how many CreateWebResourceResponse calls fail before one succeeds.
        world.response_failures = r.response_failures;
        world.requested->lpVtbl->Invoke(world.requested, reinterpret_cast<ICoreWebView2*>(&webview().iface), &args.iface);
        g_request = nullptr;
        // Exactly one response must be set, whatever went wrong before it.
        EXPECT_EQ(args.answers, 1) << "left to the network";
        // Failed attempts are not kept, so this counts the one response that was made.
        ASSERT_EQ(world.responses.size(), 1u);
        const Response& got = world.responses[0];
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.has_body, r.body);
        // Every answer carries a Content-Type, even the 404 without a body.
        EXPECT_NE(got.headers.find("Content-Type: "), std::string::npos) << got.headers;
        // A 404 with a body carries the reason "Not Found" and the launcher context's full policy.
        if (r.status == 404 && r.body) {
            EXPECT_EQ(got.reason, "Not Found");
            EXPECT_NE(got.headers.find("Content-Security-Policy: " + policy), std::string::npos) << got.headers;
        }
        // The file's answer must carry a policy too; its value is not compared here.
        if (r.status == 200) {
            EXPECT_NE(got.headers.find("Content-Security-Policy: "), std::string::npos);
        }
    }
}

TEST_F(Win32WebView, WindowMovesAreReportedToTheWebView) {
    auto started = start();
    ASSERT_TRUE(started) << started.error().message;
    // The window named "main" must exist after the start, and its HWND is moved directly.
    auto w = sh::get_webview_window(sh::ApplicationHandle(*started), "main");
    ASSERT_TRUE(w);
    HWND h = *sh::window_hwnd(*w);
    // Counting starts here, since the start may already have reported moves of its own.
    const int before = world.notified_moves;
    RECT r{};
    GetWindowRect(h, &r);
    // Moves the window by 30 and 20 without resizing, reordering or activating it; the count is
    // read straight after.
    SetWindowPos(h, nullptr, r.left + 30, r.top + 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_GT(world.notified_moves, before) << "a move was not reported";
    const int moved = world.notified_moves;
    RECT moving = r;
    // WM_MOVING is sent straight to the window procedure, so exactly one more report is expected.
    SendMessageW(h, WM_MOVING, 0, reinterpret_cast<LPARAM>(&moving));
    EXPECT_EQ(world.notified_moves, moved + 1) << "a move in progress was not reported";
}

// Only the application's own documents may call. WebView2 raises this event for the top-level
// document only, and the engine cancels navigations elsewhere, so a page cannot produce another
// origin's message: the check behind that is shown here, with the message the page would send.
TEST_F(Win32WebView, OnlyTheApplicationsOwnDocumentsAreAnswered) {
    auto started = start();
    ASSERT_TRUE(started) << started.error().message;
    // The message handler must have been registered, or no row can be raised.
    ASSERT_NE(world.received, nullptr);
    // Only Source and the JSON are filled; other reads of the message's arguments answer
    // E_NOTIMPL.
    static ICoreWebView2WebMessageReceivedEventArgsVtbl vt = [] {
        auto v = unimplemented<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
        v.get_Source = get_Source;
        v.get_WebMessageAsJson = get_WebMessageAsJson;
        return v;
    }();
    struct Row {
        const wchar_t* source;
        bool answered;
    };
    // Only http on exactly dovra.localhost with the default port is answered, with or without a
    // fragment. Other hosts, look-alike hosts, https, a port, about:, data: and the empty source
    // are not.
    const Row rows[] = {
        {L"http://dovra.localhost/index.html", true},
        {L"http://dovra.localhost/index.html#settings", true},
        {L"http://evil.localhost/index.html", false},
        {L"http://dovra.localhost.evil.example/index.html", false},
        {L"https://dovra.localhost/index.html", false},
        {L"http://dovra.localhost:8080/index.html", false},
        {L"about:blank", false},
        {L"data:text/html,<script>chrome.webview.postMessage(1)</script>", false},
        {L"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(win::wide_to_utf8(r.source));
        // The same message for every row, so only the source decides; a reply is recognised by its
        // id 7.
        MessageArgs args{{&vt}, r.source, LR"({"id":7,"name":"plugin:app|version"})"};
        g_message = &args;
        // Cleared so the row sees only what this one message produced.
        world.posted.clear();
        world.received->lpVtbl->Invoke(world.received, reinterpret_cast<ICoreWebView2*>(&webview().iface), &args.iface);
        g_message = nullptr;
        // An answered row gets exactly one post carrying the request's id.
        if (r.answered) {
            ASSERT_EQ(world.posted.size(), 1u);
            EXPECT_NE(world.posted[0].find("\"id\":7"), std::string::npos) << world.posted[0];
        } else {
            EXPECT_EQ(world.posted, std::vector<std::string>{}) << "another document's call was answered";
        }
    }
}

}  // namespace
