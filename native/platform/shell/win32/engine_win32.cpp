// The Win32 + WebView2 engine: one top-level window holding a WebView2 controller. The page is
// served from http://dovra.localhost/ through WebResourceRequested, calls come in as web messages
// (chrome.webview.postMessage, WebMessageReceived) and the shell's messages go back with
// PostWebMessageAsJson, in order. WebView2Loader.dll is loaded at run time from beside the program.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <unistd.h>

#include "WebView2.h"
#include "os/windows/wide.hpp"
#include "shell/bridge_text.hpp"
#include "shell/engine.hpp"
#include "shell/win32/native_window.hpp"
#include "shell/win32/opener.hpp"
#include "shell/win32/single_instance.hpp"
#include "shell/win32/taskbar.hpp"

namespace dovra::platform::shell {

namespace {

using os::win::utf8_to_wide;
using os::win::wide_to_utf8;

constexpr std::string_view ORIGIN = "http://dovra.localhost/";
constexpr wchar_t ORIGIN_FILTER[] = L"http://dovra.localhost/*";
constexpr wchar_t WINDOW_CLASS[] = L"com.dovra.launcher-window";
constexpr wchar_t WAKE_CLASS[] = L"com.dovra.launcher-wake";
constexpr UINT WM_WAKE = WM_APP + 1;
constexpr int ICON_RESOURCE = 32512;

// What the user reads when the page cannot be shown at all.
constexpr wchar_t RUNTIME_MISSING_TEXT[] =
    L"Dovra cannot start: the Microsoft Edge WebView2 Runtime, which shows the launcher's window, is "
    L"missing or could not be started on this computer.\n\n"
    L"Install the Evergreen WebView2 Runtime from "
    L"https://developer.microsoft.com/microsoft-edge/webview2/ and start Dovra again.";

// A COM event or completion handler over a function: the WebView2 handler interfaces have one
// method, Invoke, besides IUnknown. COM interfaces have no virtual destructor by design; the final
// class deletes itself on its last Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class I, const IID& Iid, class... Args>
class Handler final : public I {
public:
    explicit Handler(std::function<HRESULT(Args...)> f) : f_(std::move(f)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return f_(args...); }

private:
    std::function<HRESULT(Args...)> f_;
    LONG refs_ = 1;
};
#pragma GCC diagnostic pop

// Owns one COM reference.
template <class T>
class Com {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Text that WebView2 allocated with CoTaskMemAlloc.
class CoText {
public:
    ~CoText() { CoTaskMemFree(p_); }
    LPWSTR* put() { return &p_; }
    std::wstring_view view() const { return p_ ? std::wstring_view(p_) : std::wstring_view(); }

private:
    LPWSTR p_ = nullptr;
};

std::wstring program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The web view's profile lives with the user's data, never beside the program (which may be
// read-only).
std::wstring user_data_folder(const std::string& identifier) {
    PWSTR base = nullptr;
    std::wstring out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base)) && base)
        out = std::wstring(base) + L"\\" + utf8_to_wide(identifier) + L"\\EBWebView";
    CoTaskMemFree(base);
    return out;
}

std::string hresult_text(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

// A class registered by an earlier engine of this process is the same class.
bool register_class(const WNDCLASSEXW& wc) {
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

int scaled(double logical, UINT dpi) { return static_cast<int>(logical * dpi / 96.0 + 0.5); }

#ifdef DOVRA_TEST_SEAMS
// Test builds only: the shell's calls that show nothing under Wine (taskbar progress, links opened),
// one line each, appended to the file DOVRA_TEST_SHELL_LOG names.
void test_log(const std::string& line) {
    const wchar_t* path = _wgetenv(L"DOVRA_TEST_SHELL_LOG");
    if (!path) return;
    if (FILE* f = _wfopen(path, L"ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

HINSTANCE WINAPI noted_shell_execute(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR params, LPCWSTR, INT) {
    test_log("open " + wide_to_utf8(verb ? verb : L"") + " " + wide_to_utf8(file ? file : L"") +
             (params ? " params " + wide_to_utf8(params) : std::string()));
    return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));
}
#endif

class Win32Engine final : public Engine {
public:
    std::vector<std::string> arguments() override {
        int argc = 0;
        LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        std::vector<std::string> out;
        for (int i = 1; argv && i < argc; ++i) out.push_back(wide_to_utf8(argv[i]));
        LocalFree(argv);
        return out;
    }
    std::string working_directory() override {
        DWORD n = GetCurrentDirectoryW(0, nullptr);
        std::wstring buf(n, L'\0');
        n = GetCurrentDirectoryW(n, buf.data());
        buf.resize(n);
        return wide_to_utf8(buf);
    }

    InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message,
                                     std::function<void(std::string)> on_message, std::string& error) override {
        return win32::acquire_instance(identifier, message, std::move(on_message), instance_guard_, error);
    }

    ShellResult<void> init() override;
    std::string_view origin() const override { return ORIGIN; }
    ShellResult<void> create_window(const WindowOptions& o, const WindowIcon& icon,
                                    const std::vector<std::string_view>& scripts) override;
    void load(const std::string& url) override {
        if (webview_) webview_->Navigate(utf8_to_wide(url).c_str());
    }
    void post_message(const std::string& json) override {
        if (webview_) webview_->PostWebMessageAsJson(utf8_to_wide(json).c_str());
    }

    bool has_window() const override { return window_ != nullptr; }
    ShellResult<void> window_op(WindowOp op) override;
    bool window_visible() const override { return window_ && IsWindowVisible(window_); }
    std::pair<int, int> window_inner_size() const override {
        RECT r{};
        if (!window_ || !GetClientRect(window_, &r)) return {0, 0};
        const UINT dpi = GetDpiForWindow(window_);
        return {MulDiv(r.right - r.left, 96, static_cast<int>(dpi)), MulDiv(r.bottom - r.top, 96, static_cast<int>(dpi))};
    }
    void window_set_size(int width, int height) override {
        if (!window_) return;
        const UINT dpi = GetDpiForWindow(window_);
        SetWindowPos(window_, nullptr, 0, 0, scaled(width, dpi), scaled(height, dpi),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    void set_progress(ProgressState state, std::uint64_t percent) override {
        // Cosmetic: a failure changes nothing else.
        if (!window_) return;
        const int value = static_cast<int>(std::min<std::uint64_t>(percent, 100));
        [[maybe_unused]] auto r = win32::taskbar_set_progress(window_, state, value);
#ifdef DOVRA_TEST_SEAMS
        const char* names[] = {"none", "normal", "error"};
        test_log("taskbar " + std::string(names[static_cast<int>(state)]) + " " + std::to_string(value) + " -> " +
                 (r.ok() ? std::string("ok") : r.error().message));
#endif
    }
    ShellResult<void> open_url(const std::string& url) override {
#ifdef DOVRA_TEST_SEAMS
        // Under Wine ShellExecuteW would start whatever browser the machine has: the test build
        // notes the text the handler would get instead.
        if (_wgetenv(L"DOVRA_TEST_SHELL_LOG")) return win32::open_url_with_system_handler(url, &noted_shell_execute);
#endif
        return win32::open_url_with_system_handler(url);
    }

    void wake() override { PostMessageW(wake_window_, WM_WAKE, 0, 0); }
    void run_loop() override {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    HWND window() const { return window_; }

protected:
    void end_process(int code) override {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK wake_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    ShellResult<void> create_webview(const WindowOptions& o, const std::vector<std::string_view>& scripts);
    ShellResult<void> set_up_webview(const WindowOptions& o, const std::vector<std::string_view>& scripts);
    void fit_webview() {
        RECT r{};
        if (controller_ && GetClientRect(window_, &r)) controller_->put_Bounds(r);
    }

    HINSTANCE instance_ = GetModuleHandleW(nullptr);
    HWND window_ = nullptr;
    HWND wake_window_ = nullptr;
    HBRUSH background_ = nullptr;
    HMODULE loader_ = nullptr;
    win32::InstanceGuard instance_guard_;  // held until the process ends
    Com<ICoreWebView2Environment> env_;
    Com<ICoreWebView2Controller> controller_;
    Com<ICoreWebView2> webview_;
};

Win32Engine* g_engine = nullptr;  // the process's one engine, for native_window.hpp


// Shows the reason the launcher cannot start. Under the test seam the text is written to a file
// instead, since nobody would press OK.
void show_fatal_message(const wchar_t* text) {
#ifdef DOVRA_TEST_SEAMS
    if (const wchar_t* path = _wgetenv(L"DOVRA_TEST_MESSAGE_BOX")) {
        if (FILE* f = _wfopen(path, L"wb")) {
            const std::string utf8 = wide_to_utf8(text);
            std::fwrite(utf8.data(), 1, utf8.size(), f);
            std::fclose(f);
        }
        return;
    }
#endif
    MessageBoxW(nullptr, text, L"Dovra", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

ShellResult<void> Win32Engine::init() {
    // Single-threaded apartment: WebView2 calls back on this thread only.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return fail(ShellError{"COM could not start: " + hresult_text(hr)});
    WNDCLASSEXW wake{};
    wake.cbSize = sizeof wake;
    wake.lpfnWndProc = wake_proc;
    wake.hInstance = instance_;
    wake.lpszClassName = WAKE_CLASS;
    if (!register_class(wake)) return fail(ShellError{"cannot register the wake-up window class"});
    // A message-only window: posted wake-ups survive modal loops (a drag, a message box), which
    // thread messages do not.
    wake_window_ = CreateWindowExW(0, WAKE_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance_, this);
    if (!wake_window_) return fail(ShellError{"cannot create the wake-up window"});
    return {};
}

LRESULT CALLBACK Win32Engine::wake_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_WAKE && g_engine && g_engine->core) {
        g_engine->core->drain();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK Win32Engine::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Win32Engine* e = g_engine;
    switch (msg) {
        case WM_SIZE:
            if (e && e->window_ == hwnd) e->fit_webview();
            return 0;
        case WM_DPICHANGED: {
            // The suggested rectangle keeps the logical size on the new monitor.
            const auto* r = reinterpret_cast<const RECT*>(lp);
            SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SETFOCUS:
            if (e && e->controller_) e->controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_DESTROY:
            if (e && e->window_ == hwnd) {
                if (e->controller_) e->controller_->Close();
                e->webview_.reset();
                e->controller_.reset();
                e->window_ = nullptr;
            }
            PostQuitMessage(0);
            return 0;
        default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

ShellResult<void> Win32Engine::window_op(WindowOp op) {
    if (!window_) return fail(ShellError{"window not found"});
    switch (op) {
        case WindowOp::show: ShowWindow(window_, SW_SHOW); break;
        case WindowOp::hide: ShowWindow(window_, SW_HIDE); break;
        case WindowOp::unminimize:
            if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
            break;
        case WindowOp::focus:
            SetForegroundWindow(window_);
            SetFocus(window_);
            break;
        case WindowOp::close: PostMessageW(window_, WM_CLOSE, 0, 0); break;
        case WindowOp::minimize: ShowWindow(window_, SW_MINIMIZE); break;
        case WindowOp::start_dragging: {
            // The system's own move loop, as if the press had been on a caption. Posted: the page's
            // answer goes out first, and the loop runs from the message queue.
            POINT p{};
            GetCursorPos(&p);
            ReleaseCapture();
            PostMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
            break;
        }
    }
    return {};
}

ShellResult<void> Win32Engine::create_window(const WindowOptions& o, const WindowIcon&,
                                             const std::vector<std::string_view>& scripts) {
    background_ = CreateSolidBrush(RGB(o.background.r, o.background.g, o.background.b));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance_;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW, whatever UNICODE says
    wc.hbrBackground = background_;
    wc.lpszClassName = WINDOW_CLASS;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(ICON_RESOURCE), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(ICON_RESOURCE), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    if (!register_class(wc)) return fail(ShellError{"cannot register the window class"});

    // No native frame (the page draws its title bar), no resize border, no maximize; the system
    // menu keeps minimize and close working from the taskbar.
    DWORD style = WS_POPUP | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_SYSMENU;
    if (o.minimizable) style |= WS_MINIMIZEBOX;
    if (o.maximizable) style |= WS_MAXIMIZEBOX;
    if (o.resizable) style |= WS_THICKFRAME;
    if (o.decorations) style |= WS_CAPTION;
    if (o.visible) style |= WS_VISIBLE;
    const std::wstring title = utf8_to_wide(o.title);
    window_ = CreateWindowExW(WS_EX_APPWINDOW, WINDOW_CLASS, title.c_str(), style, 0, 0, static_cast<int>(o.width),
                              static_cast<int>(o.height), nullptr, nullptr, instance_, nullptr);
    if (!window_) return fail(ShellError{"cannot create the window"});

    // Logical pixels at the window's monitor DPI (per-monitor aware through the manifest), centred
    // on that monitor's work area.
    const UINT dpi = GetDpiForWindow(window_);
    const int w = scaled(o.width, dpi), h = scaled(o.height, dpi);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    int x = 0, y = 0;
    if (o.center && GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &mi)) {
        x = mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - w) / 2;
        y = mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - h) / 2;
    }
    SetWindowPos(window_, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    return create_webview(o, scripts);
}

// The environment and the controller are made asynchronously; the start waits for both here, so
// that a missing or broken runtime is known before the window is ever shown.
ShellResult<void> Win32Engine::create_webview(const WindowOptions& o, const std::vector<std::string_view>& scripts) {
#ifdef DOVRA_TEST_SEAMS
    // Test builds only: everything but the web view, where no runtime can run.
    if (const wchar_t* v = _wgetenv(L"DOVRA_TEST_WEBVIEW"); v && std::wcscmp(v, L"absent") == 0) return {};
#endif
    auto give_up = [&](std::string why) -> ShellResult<void> {
        show_fatal_message(RUNTIME_MISSING_TEXT);
        return fail(ShellError{"WebView2 runtime unavailable: " + why});
    };
    const std::wstring loader_path = program_folder() + L"\\WebView2Loader.dll";
    loader_ = LoadLibraryW(loader_path.c_str());
    if (!loader_) return give_up("WebView2Loader.dll could not be loaded from " + wide_to_utf8(loader_path));
    auto* create_env = reinterpret_cast<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(
        reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create_env) return give_up("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");

    HRESULT outcome = E_PENDING;
    using EnvDone = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                            ICoreWebView2Environment*>;
    using ControllerDone = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                   ICoreWebView2Controller*>;
    auto* env_done = new EnvDone([this, &outcome](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(hr) || !env) {
            outcome = FAILED(hr) ? hr : E_FAIL;
            return S_OK;
        }
        env->AddRef();
        *env_.put() = env;
        auto* controller_done = new ControllerDone([this, &outcome](HRESULT chr, ICoreWebView2Controller* c) -> HRESULT {
            if (FAILED(chr) || !c) {
                outcome = FAILED(chr) ? chr : E_FAIL;
                return S_OK;
            }
            c->AddRef();
            *controller_.put() = c;
            outcome = S_OK;
            return S_OK;
        });
        HRESULT r = env->CreateCoreWebView2Controller(window_, controller_done);
        controller_done->Release();
        if (FAILED(r)) outcome = r;
        return S_OK;
    });
    const std::wstring data = user_data_folder(core->context().identifier);
    HRESULT hr = create_env(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, env_done);
    env_done->Release();
    if (FAILED(hr)) return give_up("no runtime could be started (" + hresult_text(hr) + ")");
    MSG msg;
    while (outcome == E_PENDING && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (outcome != S_OK) return give_up("the web view could not be created (" + hresult_text(outcome) + ")");
    return set_up_webview(o, scripts);
}

ShellResult<void> Win32Engine::set_up_webview(const WindowOptions& o, const std::vector<std::string_view>& scripts) {
    if (FAILED(controller_->get_CoreWebView2(webview_.put())) || !webview_)
        return fail(ShellError{"the web view has no page"});
    Com<ICoreWebView2Controller2> c2;
    if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(c2.put()))))
        c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{o.background.a, o.background.r, o.background.g, o.background.b});
    Com<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview_->get_Settings(settings.put()))) {
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsZoomControlEnabled(o.zoom_hotkeys ? TRUE : FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_IsScriptEnabled(TRUE);
    }
    fit_webview();

    // The scripts are in place before the first navigation starts: wait for each to be taken.
    using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
    int pending = 0;
    for (std::string_view s : scripts) {
        auto* added = new ScriptAdded([&pending](HRESULT, LPCWSTR) {
            --pending;
            return S_OK;
        });
        ++pending;
        if (FAILED(webview_->AddScriptToExecuteOnDocumentCreated(utf8_to_wide(s).c_str(), added))) --pending;
        added->Release();
    }
    MSG msg;
    while (pending > 0 && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    EventRegistrationToken token{};
    webview_->AddWebResourceRequestedFilter(ORIGIN_FILTER, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    using Requested = Handler<ICoreWebView2WebResourceRequestedEventHandler,
                              IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                              ICoreWebView2WebResourceRequestedEventArgs*>;
    auto* requested = new Requested([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        Com<ICoreWebView2WebResourceRequest> req;
        CoText uri;
        if (FAILED(args->get_Request(req.put())) || FAILED(req->get_Uri(uri.put()))) return S_OK;
        AppResponse res = core->serve(wide_to_utf8(uri.view()));
        std::wstring headers = L"Content-Type: " + utf8_to_wide(res.mime_type);
        for (const auto& [k, v] : res.headers) headers += L"\r\n" + utf8_to_wide(k) + L": " + utf8_to_wide(v);
        IStream* body = SHCreateMemStream(res.body.data(), static_cast<UINT>(res.body.size()));
        Com<ICoreWebView2WebResourceResponse> response;
        if (SUCCEEDED(env_->CreateWebResourceResponse(body, res.status, res.status == 200 ? L"OK" : L"Not Found",
                                                      headers.c_str(), response.put())))
            args->put_Response(response.get());
        if (body) body->Release();
        return S_OK;
    });
    webview_->add_WebResourceRequested(requested, &token);
    requested->Release();

    // The page stays on its own origin; links out go through the opener, and no window opens.
    using Starting = Handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler,
                             ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
    auto* starting = new Starting([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        CoText uri;
        if (FAILED(args->get_Uri(uri.put())) || !core->allows_navigation(wide_to_utf8(uri.view())))
            args->put_Cancel(TRUE);
        return S_OK;
    });
    webview_->add_NavigationStarting(starting, &token);
    starting->Release();
    using NewWindow = Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler,
                              ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
    auto* new_window = new NewWindow([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        return S_OK;
    });
    webview_->add_NewWindowRequested(new_window, &token);
    new_window->Release();

    using Loading = Handler<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler,
                            ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
    auto* loading = new Loading([this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
        core->on_new_document();
        return S_OK;
    });
    webview_->add_ContentLoading(loading, &token);
    loading->Release();

    // A call: the JSON that the engine made of the page's message, taken whole from UTF-16. Only the
    // application's own documents may call.
    using Received = Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler,
                             ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
    auto* received = new Received([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        CoText source, json;
        if (FAILED(args->get_Source(source.put())) || !core->allows_navigation(wide_to_utf8(source.view())))
            return S_OK;
        if (FAILED(args->get_WebMessageAsJson(json.put()))) return S_OK;
        const std::wstring_view w = json.view();
        const std::u16string_view units(reinterpret_cast<const char16_t*>(w.data()), w.size());
        if (auto text = bridge_text_from_utf16(units)) core->on_page_call(*text);
        return S_OK;
    });
    webview_->add_WebMessageReceived(received, &token);
    received->Release();
    return {};
}

}  // namespace

std::unique_ptr<Engine> make_engine() {
    auto e = std::make_unique<Win32Engine>();
    g_engine = e.get();
    return e;
}

ShellResult<HWND> window_hwnd(const ShellWindow& w) {
    ShellCore* c = w.core();
    if (!c || !g_engine || &c->engine() != g_engine || c->label() != w.label() || !g_engine->window())
        return fail(ShellError{"window not found"});
    return g_engine->window();
}

}  // namespace dovra::platform::shell
