// The Win32 + WebView2 engine: one top-level window holding a WebView2 controller. The page is
// served from http://dovra.localhost/ through WebResourceRequested, calls come in as web messages
// (chrome.webview.postMessage, WebMessageReceived) and the shell's messages go back with
// PostWebMessageAsJson, in order. WebView2Loader.dll is loaded at run time from beside the program.
#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>

#include "WebView2.h"
#include "error/error.hpp"
#include "os/windows/wide.hpp"
#include "shell/bridge_text.hpp"
#include "shell/engine.hpp"
#include "shell/policy.hpp"
#include "shell/win32/com.hpp"
#include "shell/win32/native_window.hpp"
#include "shell/win32/opener.hpp"
#include "shell/win32/single_instance.hpp"
#include "shell/win32/taskbar.hpp"
#include "shell/win32/webview2_handlers.hpp"
#include "shell/win32/webview_seam.hpp"

namespace dovra::platform::shell {

namespace {

using os::win::utf8_to_wide;
using os::win::wide_to_utf8;
namespace com = win32::com;
using namespace win32::webview2;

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

// The loader ships with the launcher: without it the launcher's own files are damaged, and only
// the launcher's installer mends them (installing the runtime would not).
std::wstring damaged_installation_text() {
    return L"Dovra cannot start: its installation is damaged. WebView2Loader.dll, which the launcher needs to "
           L"show its window, is missing from the launcher's folder or cannot be loaded.\n\n"
           L"Download the Dovra installer from " +
           utf8_to_wide(windows_installer_url()) + L", run it, and start Dovra again.";
}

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

// Suspends every other thread of this process and waits until each has stopped: a suspension takes
// effect only where the thread may stop (under Wine, outside its locked sections), and
// GetThreadContext returns once it has. Threads started meanwhile come later in the list and are
// stopped too. Nothing here allocates or takes a lock once the first thread is stopped, since that
// thread may hold the heap's.
void stop_other_threads() {
    using GetNextThread = LONG(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);
    const auto next_thread = reinterpret_cast<GetNextThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
    if (!next_thread) return;
    const DWORD self = GetCurrentThreadId();
    HANDLE thread = nullptr;
    HANDLE next = nullptr;
    while (next_thread(GetCurrentProcess(), thread, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION,
                       0, 0, &next) >= 0) {
        if (thread) CloseHandle(thread);
        thread = next;
        if (GetThreadId(thread) == self || SuspendThread(thread) == static_cast<DWORD>(-1)) continue;
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(thread, &context);
    }
    if (thread) CloseHandle(thread);
}

class Win32Engine;
Win32Engine* g_engine = nullptr;  // the process's one engine, for native_window.hpp

class Win32Engine final : public Engine {
public:
    Win32Engine() = default;
    Win32Engine(const Win32Engine&) = delete;
    Win32Engine& operator=(const Win32Engine&) = delete;
    // Only a failed start ends an engine before the process: its window goes with it, and the
    // loop is not told to end.
    ~Win32Engine() override {
        if (controller_) controller_->Close();
        webview_.reset();
        controller_.reset();
        if (HWND w = window_) {
            window_ = nullptr;
            DestroyWindow(w);
        }
        if (g_engine == this) g_engine = nullptr;
    }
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
    // Ends the process with no DLL's detach call and with no other thread stopped in the middle of a
    // locked section. ExitProcess (and so the C runtime's _exit) kills the other threads (the
    // runtime's, the tracker's, the web view's) wherever they stand and then runs the detach calls:
    // a lock one of them held stays taken for good, and whatever waits for it keeps the process
    // alive with its window gone. Under Wine the termination itself does so: a thread killed inside
    // Wine's memory lock leaves it taken, and a socket completion that Wine then hands to this
    // thread waits for it. So the other threads are first suspended, each where it may stop, and
    // only then is the process terminated.
    void end_process(int code) override {
        std::fflush(stdout);
        std::fflush(stderr);
        stop_other_threads();
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    }

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK wake_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    ShellResult<void> create_webview(const WindowOptions& o, const std::vector<std::string_view>& scripts);
    ShellResult<void> set_up_webview(const WindowOptions& o, const std::vector<std::string_view>& scripts);
    bool respond(ICoreWebView2WebResourceRequestedEventArgs* args, const AppResponse& res);
    // Without decorations the system draws the drop shadow only where the DWM frame reaches into the
    // client area: one pixel on each side is enough, and the page covers it.
    void extend_frame() {
        if (!window_ || options_.decorations || !options_.shadow) return;
        const MARGINS margins{1, 1, 1, 1};
        (void)DwmExtendFrameIntoClientArea(window_, &margins);  // looks only
    }
    void fit_webview() {
        RECT r{};
        if (controller_ && GetClientRect(window_, &r)) controller_->put_Bounds(r);
    }

    HINSTANCE instance_ = GetModuleHandleW(nullptr);
    HWND window_ = nullptr;
    HWND wake_window_ = nullptr;
    HBRUSH background_ = nullptr;
    HMODULE loader_ = nullptr;
    WindowOptions options_;
    win32::InstanceGuard instance_guard_;  // held until the process ends
    com::Ptr<ICoreWebView2Environment> env_;
    com::Ptr<ICoreWebView2Controller> controller_;
    com::Ptr<ICoreWebView2> webview_;
};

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
        case WM_MOVE:
        case WM_MOVING:
            // Popups and tooltips of the page are placed from the window's position.
            if (e && e->window_ == hwnd && e->controller_) e->controller_->NotifyParentWindowPositionChanged();
            break;
        case WM_DWMCOMPOSITIONCHANGED:
            if (e && e->window_ == hwnd) e->extend_frame();
            break;
        case WM_SETFOCUS:
            if (e && e->controller_) e->controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_DESTROY:
            if (e && e->window_ == hwnd) {
                if (e->controller_) e->controller_->Close();
                e->webview_.reset();
                e->controller_.reset();
                e->window_ = nullptr;
                PostQuitMessage(0);
            }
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

    // A window with a caption, so that the system gives it its shadow, rounded corners and the
    // minimize and restore animations; without decorations the setup hook's subclass takes the
    // frame off the client area, and the page draws its title bar. No resize border, no maximize;
    // the system menu keeps minimize and close working from the taskbar.
    options_ = o;
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    if (o.minimizable) style |= WS_MINIMIZEBOX;
    if (o.maximizable) style |= WS_MAXIMIZEBOX;
    if (o.resizable) style |= WS_THICKFRAME;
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
    extend_frame();
    return create_webview(o, scripts);
}

#ifdef DOVRA_TEST_SEAMS
CreateWebViewEnvironment g_test_environment = nullptr;

// Test builds only: with DOVRA_TEST_WEBVIEW_HOLD set to a folder, the start writes "held" there
// and then waits, its messages read as while the runtime starts, until "release" exists there (a
// minute at most), for the tests of what arrives meanwhile.
void hold_for_tests() {
    const wchar_t* v = _wgetenv(L"DOVRA_TEST_WEBVIEW_HOLD");
    if (!v || !*v) return;
    const std::wstring dir = v;
    if (FILE* f = _wfopen((dir + L"\\held").c_str(), L"wb")) std::fclose(f);
    const std::wstring release = dir + L"\\release";
    const ULONGLONG end = GetTickCount64() + 60000;
    MSG msg;
    while (GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}
#endif

// The environment and the controller are made asynchronously; the start waits for both here, so
// that a missing or broken runtime is known before the window is ever shown.
ShellResult<void> Win32Engine::create_webview(const WindowOptions& o, const std::vector<std::string_view>& scripts) {
    decltype(&CreateCoreWebView2EnvironmentWithOptions) create_env = nullptr;
#ifdef DOVRA_TEST_SEAMS
    hold_for_tests();
    // Test builds only: everything but the web view, where no runtime can run.
    if (const wchar_t* v = _wgetenv(L"DOVRA_TEST_WEBVIEW"); v && std::wcscmp(v, L"absent") == 0) return {};
    create_env = g_test_environment;
#endif
    auto damaged = [&](std::string why) -> ShellResult<void> {
        show_fatal_message(damaged_installation_text().c_str());
        return fail(ShellError{"launcher installation damaged: " + why});
    };
    auto give_up = [&](std::string why) -> ShellResult<void> {
        show_fatal_message(RUNTIME_MISSING_TEXT);
        return fail(ShellError{"WebView2 runtime unavailable: " + why});
    };
    if (!create_env) {
        const std::wstring loader_path = program_folder() + L"\\WebView2Loader.dll";
        loader_ = LoadLibraryW(loader_path.c_str());
        if (!loader_)
            return damaged("WebView2Loader.dll could not be loaded from " + wide_to_utf8(loader_path) + ": " +
                           IoError::last_os_error().to_string());
        create_env = reinterpret_cast<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(
            reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
        if (!create_env) return damaged("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
    }

    HRESULT outcome = E_PENDING;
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
    // A runtime that cannot take the engine's settings and handlers is not one to show the page in.
    if (auto r = set_up_webview(o, scripts); !r) return give_up(r.error().message);
    return {};
}

// A failed call of the set-up is a failed start.
ShellResult<void> must(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr)) return {};
    return fail(ShellError{std::string("cannot ") + what + " (" + hresult_text(hr) + ")"});
}

// Answers a request of the origin with `res`; false when the web view took no answer.
bool Win32Engine::respond(ICoreWebView2WebResourceRequestedEventArgs* args, const AppResponse& res) {
    std::wstring headers = L"Content-Type: " + utf8_to_wide(res.mime_type);
    for (const auto& [k, v] : res.headers) headers += L"\r\n" + utf8_to_wide(k) + L": " + utf8_to_wide(v);
    IStream* body = SHCreateMemStream(res.body.empty() ? nullptr : res.body.data(), static_cast<UINT>(res.body.size()));
    if (!body) return false;
    com::Ptr<ICoreWebView2WebResourceResponse> response;
    const bool made = SUCCEEDED(env_->CreateWebResourceResponse(body, res.status, res.status == 200 ? L"OK" : L"Not Found",
                                                               headers.c_str(), response.put())) &&
                      response;
    body->Release();
    return made && SUCCEEDED(args->put_Response(response.get()));
}

ShellResult<void> Win32Engine::set_up_webview(const WindowOptions& o, const std::vector<std::string_view>& scripts) {
    if (FAILED(controller_->get_CoreWebView2(webview_.put())) || !webview_)
        return fail(ShellError{"the web view has no page"});
    com::Ptr<ICoreWebView2Controller2> c2;
    if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(c2.put()))))
        c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{o.background.a, o.background.r, o.background.g, o.background.b});
    // The page is the launcher, not a browser: no browser keys (a reload in the middle of a
    // download, print, find, save), no browser menu, no developer tools.
    com::Ptr<ICoreWebView2Settings> settings;
    if (FAILED(webview_->get_Settings(settings.put())) || !settings) return fail(ShellError{"the web view has no settings"});
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsZoomControlEnabled(o.zoom_hotkeys ? TRUE : FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsScriptEnabled(TRUE);
    if (auto r = must(settings->put_AreDefaultContextMenusEnabled(FALSE), "turn the default context menus off"); !r)
        return r;
    com::Ptr<ICoreWebView2Settings3> settings3;
    if (auto r = must(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.put())),
                      "reach the browser key settings");
        !r)
        return r;
    if (auto r = must(settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE), "turn the browser keys off"); !r) return r;
    fit_webview();

    // The scripts are in place before the first navigation starts: wait for each to be taken.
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

    // Every request of the origin is answered here, whatever goes wrong: one left unanswered would
    // go on to the network, to this computer's port 80, where any program could answer as the
    // page's own origin.
    EventRegistrationToken token{};
    if (auto r = must(webview_->AddWebResourceRequestedFilter(ORIGIN_FILTER, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                      "filter the origin's requests");
        !r)
        return r;
    auto* requested = new Requested([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (!args) return S_OK;
        com::Ptr<ICoreWebView2WebResourceRequest> req;
        CoText uri;
        std::string url;  // unread: answered as not found
        if (SUCCEEDED(args->get_Request(req.put())) && req && SUCCEEDED(req->get_Uri(uri.put())))
            url = wide_to_utf8(uri.view());
        if (respond(args, core->serve(url))) return S_OK;
        // The file's answer could not be made (no memory for it): not found, then with no body.
        AppResponse not_found = core->serve("");
        if (respond(args, not_found)) return S_OK;
        com::Ptr<ICoreWebView2WebResourceResponse> bare;
        if (SUCCEEDED(env_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain", bare.put())) &&
            bare)
            args->put_Response(bare.get());
        return S_OK;
    });
    HRESULT hr = webview_->add_WebResourceRequested(requested, &token);
    requested->Release();
    if (auto r = must(hr, "answer the origin's requests"); !r) return r;

    // The page stays on its own origin; links out go through the opener, and no window opens.
    auto* starting = new Starting([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        CoText uri;
        if (FAILED(args->get_Uri(uri.put())) || !core->allows_navigation(wide_to_utf8(uri.view())))
            args->put_Cancel(TRUE);
        return S_OK;
    });
    hr = webview_->add_NavigationStarting(starting, &token);
    starting->Release();
    if (auto r = must(hr, "watch navigations"); !r) return r;
    auto* new_window = new NewWindow([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        return S_OK;
    });
    hr = webview_->add_NewWindowRequested(new_window, &token);
    new_window->Release();
    if (auto r = must(hr, "refuse new windows"); !r) return r;

    // Nothing is downloaded from inside the launcher's window.
    com::Ptr<ICoreWebView2_4> webview4;
    if (auto r = must(webview_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(webview4.put())),
                      "reach the download events");
        !r)
        return r;
    auto* download = new Download([](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
        args->put_Cancel(TRUE);
        args->put_Handled(TRUE);  // and no download bar for it
        return S_OK;
    });
    hr = webview4->add_DownloadStarting(download, &token);
    download->Release();
    if (auto r = must(hr, "cancel downloads"); !r) return r;

    auto* loading = new Loading([this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
        core->on_new_document();
        return S_OK;
    });
    hr = webview_->add_ContentLoading(loading, &token);
    loading->Release();
    if (auto r = must(hr, "watch new documents"); !r) return r;

    // A call: the JSON that the engine made of the page's message, taken whole from UTF-16. Only the
    // application's own documents may call.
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
    hr = webview_->add_WebMessageReceived(received, &token);
    received->Release();
    return must(hr, "take the page's calls");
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

#ifdef DOVRA_TEST_SEAMS
void set_webview_environment_for_tests(CreateWebViewEnvironment create) { g_test_environment = create; }
#endif

}  // namespace dovra::platform::shell
