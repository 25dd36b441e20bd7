#pragma once
// The Windows styling calls, apart so that a test can replace them and watch their order.
#include <windows.h>
#include <commctrl.h>

namespace dovra::lib {

// Not in MinGW's dwmapi.h.
inline constexpr DWORD DWMWA_BORDER_COLOR = 34;
inline constexpr DWORD DWMWA_WINDOW_CORNER_PREFERENCE = 33;
inline constexpr DWORD DWMWA_COLOR_NONE = 0xFFFFFFFE;
inline constexpr DWORD DWMWCP_ROUND = 2;
// SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED.
inline constexpr UINT STYLE_FRAME_CHANGED_FLAGS = 0x37;

// The whole window rectangle is client area: a non-zero wParam of WM_NCCALCSIZE gets 0 without
// default processing; every other message, and wParam 0, goes to DefSubclassProc. No state.
LRESULT CALLBACK borderless_subclass_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                          DWORD_PTR data);

struct StylingCalls {
    HRESULT(WINAPI* dwm_set_window_attribute)(HWND, DWORD, LPCVOID, DWORD);
    BOOL(WINAPI* set_window_subclass)(HWND, SUBCLASSPROC, UINT_PTR, DWORD_PTR);
    BOOL(WINAPI* set_window_pos)(HWND, HWND, int, int, int, int, UINT);
};

// The system's own functions.
StylingCalls system_styling_calls();

// The four calls in order: border colour none, round corners, the subclass, the frame recomputed.
// A failed call is dropped and the next one made.
void style_window(HWND hwnd, const StylingCalls& calls);

}  // namespace dovra::lib
