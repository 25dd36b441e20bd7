#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include "shell/win32/single_instance.hpp"

#include <deque>
#include <vector>

#include "error/error.hpp"
#include "os/windows/wide.hpp"
#include "shell/engine.hpp"

namespace dovra::platform::shell::win32 {

namespace win = platform::os::win;

// Texts copied out of WM_COPYDATA wait here for the posted WM_APP: the sender is released at once
// and the handler runs from the loop, not inside another process's SendMessage.
struct InstanceReceiver {
    InstanceMessageHandler handler;
    std::deque<std::string> pending;
};

namespace {

constexpr UINT WM_DELIVER = WM_APP + 0x51;

// The first owns the mutex a moment before its window exists, and a killed first start's window
// may still be listed: a later start keeps looking for a while (INSTANCE_FIND_FOR_MS).
constexpr DWORD FIND_PAUSE_MS = 50;
// How long one window may take to answer. No SMTO_ABORTIFHUNG: a first start that has not read
// its messages for a few seconds (busy starting up) counts as hung there, and its text would be
// dropped at once.
constexpr UINT SEND_TIMEOUT_MS = 10000;

LRESULT CALLBACK instance_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* r = reinterpret_cast<InstanceReceiver*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_COPYDATA) {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        if (!r || !cds || cds->dwData != INSTANCE_COPYDATA_ID || cds->cbData > INSTANCE_MESSAGE_MAX ||
            (cds->cbData != 0 && !cds->lpData))
            return FALSE;
        r->pending.emplace_back(static_cast<const char*>(cds->lpData), cds->cbData);
        PostMessageW(hwnd, WM_DELIVER, 0, 0);
        return TRUE;
    }
    if (msg == WM_DELIVER && r) {
        while (!r->pending.empty()) {
            std::string text = std::move(r->pending.front());
            r->pending.pop_front();
            if (r->handler) r->handler(std::move(text));
        }
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

std::string last_error_text(const char* what) { return std::string(what) + ": " + IoError::last_os_error().to_string(); }

// Offers the text to each window of the class and title in turn until one takes it (answers TRUE).
// A window that refuses or is already gone is passed over; one that times out may still read the
// text later, so it is not sent again.
bool offer(const std::wstring& cls, const std::wstring& title, const std::string& message) {
    for (HWND target = nullptr; (target = FindWindowExW(HWND_MESSAGE, target, cls.c_str(), title.c_str()));) {
        // The first one may bring its window to the front: this start is the user's.
        DWORD pid = 0;
        GetWindowThreadProcessId(target, &pid);
        if (pid) AllowSetForegroundWindow(pid);
        COPYDATASTRUCT cds{};
        cds.dwData = INSTANCE_COPYDATA_ID;
        cds.cbData = static_cast<DWORD>(message.size());
        cds.lpData = const_cast<char*>(message.data());
        DWORD_PTR answer = 0;
        SetLastError(0);
        if (SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, SEND_TIMEOUT_MS,
                                &answer)) {
            if (answer) return true;
        } else if (GetLastError() == ERROR_TIMEOUT) {
            return true;
        }
    }
    return false;
}

void hand_over(const std::wstring& cls, const std::wstring& title, const std::string& message, unsigned find_for_ms) {
    const ULONGLONG end = GetTickCount64() + find_for_ms;
    while (!offer(cls, title, message) && GetTickCount64() < end) Sleep(FIND_PAUSE_MS);
    // Nobody took it (none found, or each refused or could not be reached: a first start running
    // with higher rights does not take our messages); this start ends all the same.
}

}  // namespace

InstanceGuard::InstanceGuard() = default;

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
    if (window) DestroyWindow(static_cast<HWND>(window));
    window = nullptr;
    if (!window_class.empty()) UnregisterClassW(window_class.c_str(), GetModuleHandleW(nullptr));
    window_class.clear();
    receiver.reset();
    if (mutex) {
        ReleaseMutex(static_cast<HANDLE>(mutex));
        CloseHandle(static_cast<HANDLE>(mutex));
    }
    mutex = nullptr;
}

std::string instance_text_within_limit(std::string text) {
    if (text.size() <= INSTANCE_MESSAGE_MAX) return text;
    std::size_t end = INSTANCE_MESSAGE_MAX;
    // Back to the first byte of the sequence that the limit falls in, unless the limit falls
    // right after a whole one.
    std::size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    if (lead != end) end = lead;
    text.resize(end);
    return text;
}

InstanceOutcome acquire_instance(const std::string& identifier, const std::string& message,
                                 InstanceMessageHandler on_message, InstanceGuard& guard, std::string& error,
                                 const InstanceCalls& calls) {
    const std::string text = instance_text_within_limit(message);
    const std::wstring mutex_name = win::utf8_to_wide(identifier + "-sim");
    const std::wstring cls = win::utf8_to_wide(identifier + "-sic");
    const std::wstring title = win::utf8_to_wide(identifier + "-siw");

    HANDLE mutex = calls.create_mutex(nullptr, FALSE, mutex_name.c_str());
    if (!mutex) {
        // It exists, made by a start with rights this one lacks: another copy runs.
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            hand_over(cls, title, text, calls.find_for_ms);
            return InstanceOutcome::second;
        }
        error = last_error_text("create mutex");
        return InstanceOutcome::failed;
    }
    // Abandoned: its owner died without releasing it, and this start now owns it.
    const DWORD wait = calls.wait(mutex, 0);
    if (wait == WAIT_TIMEOUT) {
        CloseHandle(mutex);
        hand_over(cls, title, text, calls.find_for_ms);
        return InstanceOutcome::second;
    }
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        error = last_error_text("wait for mutex");
        CloseHandle(mutex);
        return InstanceOutcome::failed;
    }
    guard.mutex = mutex;

    // Without its window the guard is no use: a later start would find the mutex and hand over to
    // nobody. Everything is let go, and this start runs without a guard.
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = instance_window_proc;
    wc.hInstance = module;
    wc.lpszClassName = cls.c_str();
    if (!calls.register_class(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        error = last_error_text("register single-instance window class");
        guard.release();
        return InstanceOutcome::failed;
    }
    guard.window_class = cls;
    guard.receiver = std::make_unique<InstanceReceiver>();
    guard.receiver->handler = std::move(on_message);
    HWND hwnd = calls.create_window(0, cls.c_str(), title.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
    if (!hwnd) {
        error = last_error_text("create single-instance window");
        guard.release();
        return InstanceOutcome::failed;
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(guard.receiver.get()));
    guard.window = hwnd;
    return InstanceOutcome::first;
}

std::string own_instance_message() {
    std::wstring cwd(MAX_PATH, L'\0');
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    if (n > cwd.size()) {
        cwd.resize(n);
        n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    }
    cwd.resize(n <= cwd.size() ? n : 0);
    std::vector<std::string> args;
    int argc = 0;
    if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 1; i < argc; ++i) args.push_back(win::wide_to_utf8(argv[i]));
        LocalFree(argv);
    }
    return instance_message(win::wide_to_utf8(cwd), args);
}

}  // namespace dovra::platform::shell::win32
