/*
 * Applies the Windows styling to the main window through a table of three function pointers, so
 * the same four steps can run against the real system functions or against traced wrappers. When a
 * trace function is set, each wrapper makes the real call and then formats one line with its
 * arguments and result. The trace lives in one function-local static that style_main_window reads
 * and set_style_trace replaces.
 */
#include <dwmapi.h>

#include <cstdio>
#include <string>

#include "lib/window_style.hpp"
#include "lib/win32/window_style.hpp"
#include "shell/win32/native_window.hpp"

namespace dovra::lib {

namespace {

// A function-local static, so the trace exists at first use and both the styling and the setter
// see the same object.
StyleTrace& trace() {
    static StyleTrace t;
    return t;
}

// Nothing is formatted when no trace is set; a line longer than 95 characters is cut short by
// snprintf.
void say(const char* format, unsigned long a, unsigned long b, long result) {
    if (!trace()) return;
    char line[96];
    std::snprintf(line, sizeof line, format, a, b, result);
    trace()(line);
}

// The system's calls with a line for each, for the trace.
HRESULT WINAPI traced_dwm(HWND h, DWORD attr, LPCVOID value, DWORD size) {
    HRESULT hr = DwmSetWindowAttribute(h, attr, value, size);
    say("DwmSetWindowAttribute %lu 0x%lX -> %ld", attr, *static_cast<const DWORD*>(value), hr);
    return hr;
}
BOOL WINAPI traced_subclass(HWND h, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR data) {
    BOOL ok = SetWindowSubclass(h, proc, id, data);
    say("SetWindowSubclass %lu %lu -> %ld", static_cast<unsigned long>(id), static_cast<unsigned long>(data), ok);
    return ok;
}
BOOL WINAPI traced_pos(HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) {
    BOOL ok = SetWindowPos(h, after, x, y, cx, cy, flags);
    // The four geometry arguments are traced as their sum, which is 0 for the call style_window
    // makes.
    say("SetWindowPos 0x%lX %lu -> %ld", flags, static_cast<unsigned long>(x + y + cx + cy), ok);
    return ok;
}

}  // namespace

LRESULT CALLBACK borderless_subclass_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
    if (msg == WM_NCCALCSIZE && wparam != 0) return 0;
    return DefSubclassProc(hwnd, msg, wparam, lparam);
}

StylingCalls system_styling_calls() { return {DwmSetWindowAttribute, SetWindowSubclass, SetWindowPos}; }

void style_window(HWND hwnd, const StylingCalls& calls) {
    const DWORD border = DWMWA_COLOR_NONE;
    (void)calls.dwm_set_window_attribute(hwnd, DWMWA_BORDER_COLOR, &border, sizeof border);
    const DWORD corners = DWMWCP_ROUND;
    (void)calls.dwm_set_window_attribute(hwnd, DWMWA_WINDOW_CORNER_PREFERENCE, &corners, sizeof corners);
    (void)calls.set_window_subclass(hwnd, borderless_subclass_proc, 0, 0);
    (void)calls.set_window_pos(hwnd, nullptr, 0, 0, 0, 0, STYLE_FRAME_CHANGED_FLAGS);
}

void style_main_window(const platform::shell::ShellWindow& window) {
    auto hwnd = platform::shell::window_hwnd(window);
    if (!hwnd) return;
    // Without a trace the system functions run directly and no visibility line is written.
    if (!trace()) return style_window(*hwnd, system_styling_calls());
    // Records whether the window was already visible when the styling began.
    say("visible %lu %lu -> %ld", IsWindowVisible(*hwnd) ? 1ul : 0ul, 0, 0);
    style_window(*hwnd, StylingCalls{traced_dwm, traced_subclass, traced_pos});
}

// Setting an empty function turns tracing off again, since trace() then tests false.
void set_style_trace(StyleTrace t) { trace() = std::move(t); }

}  // namespace dovra::lib
