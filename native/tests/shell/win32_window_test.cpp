// The Win32 engine's window and the setup hook's styling, under Wine with a display. The web view
// is left out through the test seam (there is no WebView2 runtime here), or left in to show the
// missing-runtime path. DWM answers success under Wine whatever it does, so the styling is
// checked by its calls, not its looks.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/win32/window_style.hpp"
#include "lib/window_style.hpp"
#include "launcher_context.hpp"
#include "shell/engine.hpp"
#include "shell/win32/native_window.hpp"

namespace sh = dovra::platform::shell;
namespace lib = dovra::lib;

namespace {

// ---- borderless_subclass_proc and the order of the styling calls --------------------------------

HWND plain_window(DWORD style) {
    // The class is registered once. A failed registration is tried again on the next call, and
    // CreateWindowExW then fails.
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        // DefWindowProcW as the procedure, so the twin shows what the system does without the
        // subclass.
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"dovra-style-test";
        registered = RegisterClassExW(&wc) != 0;
    }
    return CreateWindowExW(0, L"dovra-style-test", L"t", style, 100, 100, 300, 200, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// What WM_NCCALCSIZE leaves of the window rectangle, and the message's result.
std::pair<LRESULT, RECT> nccalcsize(HWND w, BOOL with_params) {
    // Both forms start from the window rectangle. With params, all three rectangles get it and
    // rgrc[0] is read back after the message.
    RECT r{};
    GetWindowRect(w, &r);
    if (with_params) {
        NCCALCSIZE_PARAMS p{};
        p.rgrc[0] = p.rgrc[1] = p.rgrc[2] = r;
        LRESULT res = SendMessageW(w, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&p));
        return {res, p.rgrc[0]};
    }
    // With wParam FALSE, lParam is a single RECT, changed in place.
    LRESULT res = SendMessageW(w, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&r));
    return {res, r};
}

// RECT has no equality operator, so the four edges are compared one by one.
bool same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(BorderlessSubclass, NonZeroWParamMakesTheWholeWindowClientAreaZeroGetsTheDefault) {
    HWND styled = plain_window(WS_OVERLAPPEDWINDOW);
    // A second window of the same style, left without the subclass, gives the default to compare
    // against.
    HWND twin = plain_window(WS_OVERLAPPEDWINDOW);
    ASSERT_TRUE(styled && twin);
    // Subclass id 0 and data 0, as style_window passes them in the next test.
    ASSERT_TRUE(SetWindowSubclass(styled, lib::borderless_subclass_proc, 0, 0));
    RECT window{};
    GetWindowRect(styled, &window);

    // With wParam TRUE, the subclass answers 0 and leaves rgrc[0] as the window rectangle, which
    // makes the whole window client area.
    auto [res, left] = nccalcsize(styled, TRUE);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(same(left, window)) << "a frame was taken off";

    // wParam 0: what the system gives a window without the subclass.
    auto [res0, left0] = nccalcsize(styled, FALSE);
    auto [twin_res, twin_left] = nccalcsize(twin, FALSE);
    EXPECT_EQ(res0, twin_res);
    EXPECT_TRUE(same(left0, twin_left));
    // Shows the comparison means something: the default for an overlapped window does take a frame
    // off.
    EXPECT_FALSE(same(left0, window)) << "the default took no frame off an overlapped window";
    // Other messages pass through: the title is the window's own.
    wchar_t title[8] = {};
    // WM_GETTEXT returns the number of characters copied: 1 for "t".
    EXPECT_EQ(SendMessageW(styled, WM_GETTEXT, 8, reinterpret_cast<LPARAM>(title)), 1);
    EXPECT_STREQ(title, L"t");
    DestroyWindow(styled);
    DestroyWindow(twin);
}

// Where the recording functions write. It is set for each loop turn and set back to null
// afterwards.
std::vector<std::string>* g_calls = nullptr;
// What record_dwm answers, so one run can have DWM fail.
HRESULT g_dwm_result = S_OK;

// Records the attribute, the value read as a DWORD in hex, and the size, e.g. "dwm 33 0x2 4".
HRESULT WINAPI record_dwm(HWND, DWORD attr, LPCVOID value, DWORD size) {
    char line[80];
    std::snprintf(line, sizeof line, "dwm %lu 0x%lX %lu", attr, *static_cast<const DWORD*>(value), size);
    g_calls->push_back(line);
    return g_dwm_result;
}
// Answers FALSE, a failure, so the test shows style_window still making the next call.
BOOL WINAPI record_subclass(HWND, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR data) {
    g_calls->push_back(std::string("subclass ") + (proc == lib::borderless_subclass_proc ? "borderless" : "other") +
                       " " + std::to_string(id) + " " + std::to_string(data));
    return FALSE;
}
// Writes "none" for a null insert-after window, then the position, size and flags; it also answers
// FALSE.
BOOL WINAPI record_pos(HWND, HWND after, int x, int y, int cx, int cy, UINT flags) {
    char line[80];
    std::snprintf(line, sizeof line, "pos %s %d %d %d %d 0x%X", after ? "after" : "none", x, y, cx, cy, flags);
    g_calls->push_back(line);
    return FALSE;
}

TEST(StyleWindow, FourCallsInOrderAndAFailedOneNeverStopsTheNext) {
    const std::vector<std::string> want = {"dwm 34 0xFFFFFFFE 4", "dwm 33 0x2 4", "subclass borderless 0 0",
                                           "pos none 0 0 0 0 0x37"};
    // Once with DWM succeeding and once failing; the four calls must match exactly both times.
    for (HRESULT dwm : {S_OK, E_INVALIDARG}) {
        std::vector<std::string> calls;
        g_calls = &calls;
        g_dwm_result = dwm;
        // HWND 1 is never used as a window, since every call goes to the recording functions.
        lib::style_window(reinterpret_cast<HWND>(1), lib::StylingCalls{record_dwm, record_subclass, record_pos});
        EXPECT_EQ(calls, want) << "DWM answering " << dwm;
    }
    g_calls = nullptr;
}

// ---- the engine's window, hidden until the setup hook shows it ----------------------------------

sh::AppContext context() { return dovra::tests::shell::launcher_context(); }

std::string file_text(const std::string& path) {
    // A missing file gives the empty string.
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

TEST(Win32Engine, WindowHiddenAtCreationShownByTheSetupHookCentredFramelessAndStyledInOrder) {
    // Keeps the web view out, so the window is built without a runtime.
    _wputenv_s(L"DOVRA_TEST_WEBVIEW", L"absent");
    std::vector<std::string> trace;
    // Collects each styling step as a line; five are checked once the hook has run.
    lib::set_style_trace([&](std::string_view line) { trace.emplace_back(line); });
    struct Seen {
        bool window = false;
        // Starts true, so only a hook that actually runs and finds the window hidden can pass the
        // check.
        bool visible_before = true;
    } seen;
    sh::AppBuilder b = sh::app_builder_new();
    sh::app_builder_plugin(b, sh::opener_plugin());
    // As the launcher's setup hook: style, then show and focus.
    sh::app_builder_setup(b, [&](sh::ApplicationHandle& app) -> sh::ShellResult<void> {
        auto w = sh::get_webview_window(app, "main");
        seen.window = w.has_value();
        if (!w) return {};
        auto hwnd = sh::window_hwnd(*w);
        // Visibility at the start of the hook, before the hook shows the window.
        seen.visible_before = hwnd && IsWindowVisible(*hwnd);
        lib::style_main_window(*w);
        (void)sh::window_show(*w);
        (void)sh::window_set_focus(*w);
        return {};
    });
    auto started = sh::shell_core_start(std::move(b), context(), sh::make_engine());
    ASSERT_TRUE(started) << started.error().message;
    auto core = *started;
    auto w = sh::get_webview_window(sh::ApplicationHandle(core), "main");
    ASSERT_TRUE(w);
    auto hwnd = sh::window_hwnd(*w);
    ASSERT_TRUE(hwnd);
    HWND h = *hwnd;
    // The window must still be hidden after the start, since the hook runs only on the loop's
    // first turn.
    EXPECT_FALSE(IsWindowVisible(h)) << "visible before the setup hook";

    wchar_t title[16] = {};
    GetWindowTextW(h, title, 16);
    EXPECT_STREQ(title, L"Dovra");
    const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
    EXPECT_FALSE(style & WS_THICKFRAME) << "resizable";
    EXPECT_FALSE(style & WS_MAXIMIZEBOX) << "maximizable";
    EXPECT_FALSE(style & WS_POPUP);
    // A frame for the system's shadow, corners and animations; the subclass takes it off the client.
    EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_TRUE(style & WS_SYSMENU);
    RECT framed{}, framed_client{};
    GetWindowRect(h, &framed);
    GetClientRect(h, &framed_client);
    // The client area is shorter than the window, so the frame still stands before the subclass.
    EXPECT_LT(framed_client.bottom, framed.bottom - framed.top) << "no frame before the setup hook's subclass";
    // The class background brush must be this colour, so the area has a set colour before the page
    // draws.
    const auto brush = reinterpret_cast<HBRUSH>(GetClassLongPtrW(h, GCLP_HBRBACKGROUND));
    LOGBRUSH lb{};
    ASSERT_TRUE(GetObjectW(brush, sizeof lb, &lb));
    EXPECT_EQ(lb.lbColor, RGB(10, 13, 20));

    // The loop's first turn runs the setup hook.
    MSG msg;
    // Up to 200 turns of 5 ms, about a second, for the loop's first turn to run the hook.
    for (int i = 0; i < 200 && !seen.window; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(5);
    }
    ASSERT_TRUE(seen.window);
    EXPECT_FALSE(seen.visible_before);
    EXPECT_TRUE(IsWindowVisible(h));

    // Sizes scale from 96 DPI: at 144 DPI, 480 becomes 720 and 280 becomes 420.
    const UINT dpi = GetDpiForWindow(h);
    RECT r{};
    GetWindowRect(h, &r);
    EXPECT_EQ(r.right - r.left, MulDiv(480, static_cast<int>(dpi), 96));
    EXPECT_EQ(r.bottom - r.top, MulDiv(280, static_cast<int>(dpi), 96));
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY), &mi));
    // Centred in the primary monitor's work area, halving with integer division. For example, a
    // work width of 1920 and a window 480 wide give a left offset of 720.
    EXPECT_EQ(r.left - mi.rcWork.left, (mi.rcWork.right - mi.rcWork.left - (r.right - r.left)) / 2);
    EXPECT_EQ(r.top - mi.rcWork.top, (mi.rcWork.bottom - mi.rcWork.top - (r.bottom - r.top)) / 2);

    // Exactly five steps: the visibility line, the two DWM attributes, the subclass and the
    // position call, each with its result after the arrow.
    ASSERT_EQ(trace.size(), 5u);
    EXPECT_EQ(trace[0], "visible 0 0 -> 0");
    EXPECT_EQ(trace[1], "DwmSetWindowAttribute 34 0xFFFFFFFE -> 0");
    EXPECT_EQ(trace[2], "DwmSetWindowAttribute 33 0x2 -> 0");
    EXPECT_EQ(trace[3], "SetWindowSubclass 0 0 -> 1");
    EXPECT_EQ(trace[4], "SetWindowPos 0x37 0 -> 1");
    // The subclass is in place: the whole window is client area, 480 x 280 logical pixels, with
    // no native title bar; WM_NCCALCSIZE without the rectangles still gets the default.
    RECT client{};
    GetClientRect(h, &client);
    // The client area is the whole window rectangle once the subclass is in place.
    EXPECT_EQ(client.right, r.right - r.left);
    EXPECT_EQ(client.bottom, r.bottom - r.top);
    EXPECT_EQ(client.right, MulDiv(480, static_cast<int>(dpi), 96));
    EXPECT_EQ(client.bottom, MulDiv(280, static_cast<int>(dpi), 96));
    // WM_NCCALCSIZE is sent with and without params to confirm both answers from the subclass.
    EXPECT_EQ(nccalcsize(h, TRUE).first, 0);
    EXPECT_TRUE(same(nccalcsize(h, TRUE).second, r));
    EXPECT_FALSE(same(nccalcsize(h, FALSE).second, r)) << "wParam 0 did not get the default";
    // A point 2 pixels below the top edge at mid-width, where a native caption would be hit.
    POINT top_middle{(r.left + r.right) / 2, r.top + 2};
    EXPECT_EQ(SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(top_middle.x, top_middle.y)), HTCLIENT)
        << "a native caption is left at the top";

    // The page's close ends the loop.
    lib::set_style_trace(nullptr);
    // Focus is given before the close, as the launcher's hook gives it.
    ASSERT_TRUE(sh::window_set_focus(*w));
    // The page's close call as the page would send it; run_loop must then return once the window
    // is gone.
    core->on_page_call(R"({"id":1,"name":"plugin:window|close","args":{}})");
    core->engine().run_loop();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(sh::get_webview_window(sh::ApplicationHandle(core), "main"));
    _wputenv_s(L"DOVRA_TEST_WEBVIEW", L"");
}

// Runs without the web view, so only the engine's own wake-ups drive the core.
TEST(Win32Engine, WorkHandedOverFromManyThreadsRunsOnTheMainThreadInEachThreadsOrder) {
    _wputenv_s(L"DOVRA_TEST_WEBVIEW", L"absent");
    auto started = sh::shell_core_start(sh::app_builder_new(), context(), sh::make_engine());
    ASSERT_TRUE(started) << started.error().message;
    sh::ApplicationHandle app(*started);
    const DWORD main_thread = GetCurrentThreadId();
    // 600 items in all, each tagged with its thread and its index.
    constexpr int kThreads = 3, kEach = 200;
    // Written only inside the posted work, which the test expects to run on the main thread.
    std::vector<std::pair<int, int>> ran;
    bool off_main = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                sh::app_run_on_main_thread(app, [&, t, i](sh::ApplicationHandle&) {
                    off_main = off_main || GetCurrentThreadId() != main_thread;
                    ran.emplace_back(t, i);
                });
        });
    // All work is handed over before any of it runs, because the main thread has not pumped
    // messages yet.
    for (auto& th : threads) th.join();
    // Only the engine's wake-ups drive the core here: the loop dispatches them.
    MSG msg;
    // Up to 2000 turns of 1 ms, until all 600 items have run.
    for (int i = 0; i < 2000 && ran.size() < kThreads * kEach; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(1);
    }
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_FALSE(off_main);
    std::vector<int> next(kThreads, 0);
    // For each thread, indexes must arrive as 0, 1, 2 and so on, even though the threads
    // interleave.
    for (auto [t, i] : ran) EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
    // Destroys the window directly, since no loop runs here to close it.
    DestroyWindow(*sh::window_hwnd(*sh::get_webview_window(app, "main")));
    _wputenv_s(L"DOVRA_TEST_WEBVIEW", L"");
}

TEST(Win32Engine, MissingRuntimeIsToldInAMessageBoxAndStopsTheStart) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    const std::string box = std::string(dir) + "dovra-message-box.txt";
    DeleteFileA(box.c_str());
    // Copies each byte of the path into a wchar_t, without conversion.
    _wputenv_s(L"DOVRA_TEST_MESSAGE_BOX", std::wstring(box.begin(), box.end()).c_str());
    auto started = sh::shell_core_start(sh::app_builder_new(), context(), sh::make_engine());
    // DOVRA_TEST_WEBVIEW is not set here, so the real path runs and no runtime is found.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message.rfind("WebView2 runtime unavailable: ", 0), 0u) << started.error().message;
    // The loader beside the program was found: what failed is the runtime itself.
    EXPECT_EQ(started.error().message.find("WebView2Loader.dll"), std::string::npos) << started.error().message;
    const std::string text = file_text(box);
    // The box text must name the runtime and give its download page.
    EXPECT_NE(text.find("WebView2 Runtime"), std::string::npos) << text;
    EXPECT_NE(text.find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos) << text;
    _wputenv_s(L"DOVRA_TEST_MESSAGE_BOX", L"");
}

}  // namespace
