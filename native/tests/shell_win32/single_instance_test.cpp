// Single instance on Windows with real processes: the named mutex, the message-only window and
// WM_COPYDATA between this test (or a peer) as the first start and a peer as the later one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/windows/wide.hpp"
#include "shell/engine.hpp"
#include "shell/win32/single_instance.hpp"
#include "win32_test_support.hpp"

namespace si = dovra::platform::shell::win32;
namespace win = dovra::platform::os::win;
using dovra::tests::win32::Child;
using dovra::tests::win32::pump_until;
using dovra::tests::win32::start_child;

namespace {

constexpr const wchar_t* PEER = L"single_instance_peer.exe";

// An identifier of this test's own, so that parallel runs never meet.
std::string identifier(const char* name) {
    return "com.dovra.test-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

struct Received {
    std::vector<std::string> texts;
    si::InstanceMessageHandler handler() {
        return [this](std::string t) { texts.push_back(std::move(t)); };
    }
};

// A folder whose name is not ASCII, so that the working directory's encoding shows.
std::wstring odd_folder() {
    std::wstring tmp(MAX_PATH, L'\0');
    tmp.resize(GetTempPathW(static_cast<DWORD>(tmp.size()), tmp.data()));
    std::wstring dir = tmp + L"dovra Zo\u00eb \u6f22 " + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

HWND find_instance_window(const std::string& id) {
    return FindWindowExW(HWND_MESSAGE, nullptr, win::utf8_to_wide(id + "-sic").c_str(),
                         win::utf8_to_wide(id + "-siw").c_str());
}

// Starts a later copy that hands over its text, and waits for it to end and the text to arrive.
void expect_handed_over(const std::string& id, Received& got) {
    const std::wstring cwd = odd_folder();
    const std::vector<std::wstring> args = {L"second", win::utf8_to_wide(id), L"--flag", L"two words",
                                            L"\u00e9\u6f22\u5b57"};
    Child peer;
    ASSERT_TRUE(start_child(peer, PEER, args, cwd));
    const std::size_t before = got.texts.size();
    ASSERT_TRUE(pump_until([&] { return WaitForSingleObject(peer.process, 0) == WAIT_OBJECT_0 && got.texts.size() > before; },
                           60000));
    EXPECT_EQ(peer.wait(0), 0u) << "a later start ends with 0";
    std::vector<std::string> args8;
    for (const auto& a : args) args8.push_back(win::wide_to_utf8(a));
    ASSERT_EQ(got.texts.size(), before + 1);
    EXPECT_EQ(got.texts.back(), dovra::platform::shell::instance_message(win::wide_to_utf8(cwd), args8));
}

}  // namespace

TEST(Win32SingleInstance, LaterStartHandsOverItsDirectoryAndArgumentsAndEndsWithZero) {
    const std::string id = identifier("handover");
    Received got;
    {
        si::InstanceGuard guard;
        std::string error;
        ASSERT_EQ(si::acquire_instance(id, "", got.handler(), guard, error), si::InstanceOutcome::first) << error;
        EXPECT_NE(find_instance_window(id), nullptr);
        expect_handed_over(id, got);
        expect_handed_over(id, got);  // every later start, not only the first
    }
    // Released with the guard: the next start is the first one.
    EXPECT_EQ(find_instance_window(id), nullptr);
    Child peer;
    ASSERT_TRUE(start_child(peer, PEER, {L"second", win::utf8_to_wide(id)}));
    EXPECT_EQ(peer.wait(60000), 10u);
}

TEST(Win32SingleInstance, MutexOfAKilledFirstStartNeverBlocks) {
    // With another handle open the mutex outlives its killed owner, abandoned; without, it goes.
    for (bool other_handle_open : {true, false}) {
        SCOPED_TRACE(other_handle_open ? "mutex kept by another handle" : "mutex gone with its owner");
        const std::string id = identifier(other_handle_open ? "abandoned" : "gone");
        Child holder;
        ASSERT_TRUE(start_child(holder, L"single_instance_peer.exe", {L"hold", win::utf8_to_wide(id)}));
        ASSERT_TRUE(pump_until([&] { return find_instance_window(id) || holder.wait(0) != STILL_ACTIVE; }, 60000));
        ASSERT_EQ(holder.wait(0), static_cast<DWORD>(STILL_ACTIVE)) << "the holder ended before it held the instance";
        ASSERT_NE(find_instance_window(id), nullptr);
        HANDLE other = other_handle_open ? OpenMutexW(SYNCHRONIZE, FALSE, win::utf8_to_wide(id + "-sim").c_str()) : nullptr;
        ASSERT_EQ(other != nullptr, other_handle_open);
        TerminateProcess(holder.process, 9);
        ASSERT_EQ(holder.wait(60000), 9u);

        Received got;
        si::InstanceGuard guard;
        std::string error;
        ASSERT_EQ(si::acquire_instance(id, "", got.handler(), guard, error), si::InstanceOutcome::first) << error;
        expect_handed_over(id, got);  // and it is a working first start
        if (other) CloseHandle(other);
    }
}

TEST(Win32SingleInstance, FirstStartThatReadsNoMessagesForSecondsStillGetsTheText) {
    // Past five seconds without reading its messages the system calls a window hung; a first start
    // busy that long (or a loaded machine between two reads) must still get a later start's text.
    const std::string id = identifier("busy");
    Received got;
    si::InstanceGuard guard;
    std::string error;
    ASSERT_EQ(si::acquire_instance(id, "", got.handler(), guard, error), si::InstanceOutcome::first) << error;
    Sleep(5500);
    Child peer;
    ASSERT_TRUE(start_child(peer, PEER, {L"second", win::utf8_to_wide(id), L"busy"}));
    // Still not reading: the later start sends in this time, and may give up only once this start
    // has read its messages.
    WaitForSingleObject(peer.process, 3000);
    ASSERT_TRUE(pump_until([&] { return peer.wait(0) != STILL_ACTIVE && !got.texts.empty(); }, 60000))
        << "the later start ended without handing over its text";
    EXPECT_EQ(peer.wait(0), 0u);
    ASSERT_EQ(got.texts.size(), 1u);
    EXPECT_NE(got.texts[0].find("|second|"), std::string::npos) << got.texts[0];
}

TEST(Win32SingleInstance, LaterStartEndsWhenTheFirstHasNoWindowYet) {
    // The first start owns the mutex a moment before its window exists; one that never gets a
    // window must not keep a later start waiting for ever.
    const std::string id = identifier("nowindow");
    HANDLE mutex = CreateMutexW(nullptr, TRUE, win::utf8_to_wide(id + "-sim").c_str());
    ASSERT_NE(mutex, nullptr);
    Child peer;
    ASSERT_TRUE(start_child(peer, PEER, {L"second", win::utf8_to_wide(id)}));
    EXPECT_EQ(peer.wait(60000), 0u);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

TEST(Win32SingleInstance, WindowTakesOnlyItsOwnMessages) {
    const std::string id = identifier("foreign");
    Received got;
    si::InstanceGuard guard;
    std::string error;
    ASSERT_EQ(si::acquire_instance(id, "", got.handler(), guard, error), si::InstanceOutcome::first) << error;
    const HWND window = static_cast<HWND>(guard.window);
    struct Row {
        const char* what;
        ULONG_PTR id;
        std::string text;
        bool taken;
    };
    const Row rows[] = {
        {"the launcher's text", si::INSTANCE_COPYDATA_ID, "C:\\x|a", true},
        {"a NUL inside is kept", si::INSTANCE_COPYDATA_ID, std::string("C:\\x|a\0b", 8), true},
        {"an empty text", si::INSTANCE_COPYDATA_ID, "", true},
        {"another program's id", 7, "C:\\x|a", false},
        {"too long", si::INSTANCE_COPYDATA_ID, std::string(si::INSTANCE_MESSAGE_MAX + 1, 'x'), false},
    };
    for (const auto& r : rows) {
        got.texts.clear();
        COPYDATASTRUCT cds{r.id, static_cast<DWORD>(r.text.size()), const_cast<char*>(r.text.data())};
        EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)) != FALSE, r.taken) << r.what;
        pump_until([&] { return !got.texts.empty(); }, r.taken ? 5000 : 200);
        if (r.taken) {
            ASSERT_EQ(got.texts.size(), 1u) << r.what;
            EXPECT_EQ(got.texts[0], r.text) << r.what;
        } else {
            EXPECT_TRUE(got.texts.empty()) << r.what;
        }
    }
}

// ---- what the guard does when the system refuses a step (through the seam) ---------------------

namespace {

HANDLE WINAPI mutex_denied(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}
HANDLE WINAPI mutex_name_taken(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR) {
    SetLastError(ERROR_INVALID_HANDLE);  // another kind of object holds the name
    return nullptr;
}
DWORD WINAPI wait_fails(HANDLE, DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}
ATOM WINAPI class_refused(const WNDCLASSEXW*) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}
HWND WINAPI window_refused(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

si::InstanceCalls denied_calls(unsigned find_for_ms = si::INSTANCE_FIND_FOR_MS) {
    si::InstanceCalls c;
    c.create_mutex = mutex_denied;
    c.find_for_ms = find_for_ms;
    return c;
}

bool class_registered(const std::string& id) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    return GetClassInfoExW(GetModuleHandleW(nullptr), win::utf8_to_wide(id + "-sic").c_str(), &wc) != 0;
}

// A message window of the launcher's class and title that refuses every text.
int g_refused = 0;
LRESULT CALLBACK refusing_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COPYDATA) {
        ++g_refused;
        return FALSE;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

TEST(Win32SingleInstance, AGuardThatCannotBeSetUpHoldsNothingAndLeavesTheNameFree) {
    struct Row {
        const char* what;
        si::InstanceCalls calls;
        const char* error;
    };
    std::vector<Row> rows(4);
    rows[0] = {"mutex name held by another kind of object", {}, "create mutex: "};
    rows[0].calls.create_mutex = mutex_name_taken;
    rows[1] = {"wait refused", {}, "wait for mutex: "};
    rows[1].calls.wait = wait_fails;
    rows[2] = {"window class refused", {}, "register single-instance window class: "};
    rows[2].calls.register_class = class_refused;
    rows[3] = {"window refused", {}, "create single-instance window: "};
    rows[3].calls.create_window = window_refused;
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string id = identifier(("refused" + std::to_string(n++)).c_str());
        si::InstanceGuard guard;
        std::string error;
        EXPECT_EQ(si::acquire_instance(id, "C:\\x|a", [](std::string) {}, guard, error, r.calls),
                  si::InstanceOutcome::failed);
        EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
        EXPECT_EQ(guard.mutex, nullptr);
        EXPECT_EQ(guard.window, nullptr);
        EXPECT_FALSE(class_registered(id));
        EXPECT_EQ(find_instance_window(id), nullptr);
        // Nothing was kept: another start is the first one, not a second handing over to nobody.
        Child peer;
        ASSERT_TRUE(start_child(peer, PEER, {L"second", win::utf8_to_wide(id)}));
        EXPECT_EQ(peer.wait(60000), 10u);
    }
}

TEST(Win32SingleInstance, AMutexThisUserMayNotOpenCountsAsAnotherCopyRunning) {
    // A first start running as administrator: its mutex exists, and this start may not open it.
    const std::string id = identifier("denied");
    Received got;
    si::InstanceGuard first;
    std::string error;
    ASSERT_EQ(si::acquire_instance(id, "", got.handler(), first, error), si::InstanceOutcome::first) << error;
    si::InstanceGuard later;
    EXPECT_EQ(si::acquire_instance(id, "C:\\later|x", nullptr, later, error, denied_calls()), si::InstanceOutcome::second);
    EXPECT_EQ(later.mutex, nullptr);
    ASSERT_TRUE(pump_until([&] { return !got.texts.empty(); }, 5000));
    EXPECT_EQ(got.texts, std::vector<std::string>{"C:\\later|x"});
}

TEST(Win32SingleInstance, AHandOverNobodyTakesEndsTheLaterStartWithinItsTime) {
    // The first start's window refuses the text, or there is none (the first runs with rights that
    // keep this start's messages out, or has no window yet): the later start ends all the same.
    for (bool window : {true, false}) {
        SCOPED_TRACE(window ? "a window that refuses" : "no window");
        const std::string id = identifier(window ? "refuses" : "unreached");
        const std::wstring cls = win::utf8_to_wide(id + "-sic");
        HWND refusing = nullptr;
        if (window) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = refusing_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = cls.c_str();
            ASSERT_TRUE(RegisterClassExW(&wc));
            refusing = CreateWindowExW(0, cls.c_str(), win::utf8_to_wide(id + "-siw").c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                       nullptr, wc.hInstance, nullptr);
            ASSERT_NE(refusing, nullptr);
        }
        g_refused = 0;
        si::InstanceGuard later;
        std::string error;
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ(si::acquire_instance(id, "C:\\x|a", nullptr, later, error, denied_calls(400)),
                  si::InstanceOutcome::second);
        const ULONGLONG took = GetTickCount64() - start;
        EXPECT_GE(took, 350u) << "gave up before its time";
        EXPECT_LT(took, 3000u);
        if (window) {
            EXPECT_GE(g_refused, 2) << "offered again while the time lasted";
            DestroyWindow(refusing);
            UnregisterClassW(cls.c_str(), GetModuleHandleW(nullptr));
        }
    }
}

TEST(Win32SingleInstance, AnOverLongTextIsCutToTheLimitOnACharacterBoundary) {
    const std::size_t max = si::INSTANCE_MESSAGE_MAX;
    struct Row {
        const char* what;
        std::string text;
        std::size_t kept;
    };
    const Row rows[] = {
        {"at the limit", std::string(max, 'x'), max},
        {"one byte over", std::string(max + 1, 'x'), max},
        {"far over", std::string(3 * max, 'x'), max},
        {"a two-byte character across the limit", std::string(max - 1, 'x') + "\xC3\xA9", max - 1},
        {"a three-byte character across the limit", std::string(max - 2, 'x') + "\xE6\xBC\xA2\xE6\xBC\xA2", max - 2},
        {"a four-byte character ending at the limit", std::string(max - 4, 'x') + "\xF0\x9F\x98\x80y", max},
        {"short", "C:\\x|a", 6},
    };
    for (const auto& r : rows) {
        const std::string cut = si::instance_text_within_limit(r.text);
        EXPECT_EQ(cut.size(), r.kept) << r.what;
        EXPECT_EQ(r.text.compare(0, cut.size(), cut), 0) << r.what;
    }

    // And handed over so, to a running first start.
    const std::string id = identifier("long");
    Received got;
    si::InstanceGuard first;
    std::string error;
    ASSERT_EQ(si::acquire_instance(id, "", got.handler(), first, error), si::InstanceOutcome::first) << error;
    si::InstanceGuard later;
    EXPECT_EQ(si::acquire_instance(id, std::string(max + 100, 'y'), nullptr, later, error, denied_calls()),
              si::InstanceOutcome::second);
    ASSERT_TRUE(pump_until([&] { return !got.texts.empty(); }, 5000));
    EXPECT_EQ(got.texts[0], std::string(max, 'y'));
}

TEST(Win32SingleInstance, ALaterStartWithArgumentsLongerThanTheLimitHandsOverAndEndsWithZero) {
    // 30,000 characters of three UTF-8 bytes each: about 90 KB of text from one command line.
    const std::string id = identifier("longargs");
    Received got;
    si::InstanceGuard guard;
    std::string error;
    ASSERT_EQ(si::acquire_instance(id, "", got.handler(), guard, error), si::InstanceOutcome::first) << error;
    Child peer;
    ASSERT_TRUE(start_child(peer, PEER, {L"second", win::utf8_to_wide(id), std::wstring(30000, L'\u6f22')}));
    ASSERT_TRUE(pump_until([&] { return peer.wait(0) != STILL_ACTIVE && !got.texts.empty(); }, 60000));
    EXPECT_EQ(peer.wait(0), 0u);
    ASSERT_EQ(got.texts.size(), 1u);
    EXPECT_LE(got.texts[0].size(), si::INSTANCE_MESSAGE_MAX);
    EXPECT_GT(got.texts[0].size(), si::INSTANCE_MESSAGE_MAX - 3);
    EXPECT_NE(got.texts[0].find("|second|"), std::string::npos);
}
