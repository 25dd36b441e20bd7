// The tests' stand-in for a program the launcher starts, on Windows: the game (the command tests'
// and the page scenarios') and the updater (the self-update commands'), each a copy of this one
// under the name the launcher looks for.
//
// Started as "--hold [READY]" it makes the file READY when named and waits two minutes: a running
// game, as the process list shows it. Otherwise it notes how it was started, written whole and
// then renamed into place, so that a test never reads half of it, and ends:
// - into the file DOVRA_TEST_GAME_RECORD names, when it is set: "argc=N", an "arg=..." line per
//   argument and "cwd=..." (the working folder the launcher gave);
// - else into argv.txt beside itself: the number of arguments, then one a line.
// Text is UTF-8.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace {

constexpr DWORD HOLD_MS = 120000;

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool write_whole(const std::wstring& path, const std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
    CloseHandle(h);
    return ok && put == text.size();
}

// TEXT at PATH, written beside it first.
bool put_record(const std::wstring& path, const std::string& text) {
    const std::wstring part = path + L".part";
    return write_whole(part, text) && MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring env(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
}

std::wstring own_folder() {
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    const std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring working_folder() {
    wchar_t cwd[32768];
    const DWORD n = GetCurrentDirectoryW(32768, cwd);
    return std::wstring(cwd, n);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wstring(argv[1]) == L"--hold") {
        if (argc > 2 && !write_whole(argv[2], "")) return 3;
        Sleep(HOLD_MS);
        return 0;
    }
    std::string text;
    std::wstring record = env(L"DOVRA_TEST_GAME_RECORD");
    if (!record.empty()) {
        text = "argc=" + std::to_string(argc - 1) + "\n";
        for (int i = 1; i < argc; ++i) text += "arg=" + utf8(argv[i]) + "\n";
        text += "cwd=" + utf8(working_folder()) + "\n";
    } else {
        record = own_folder() + L"\\argv.txt";
        text = std::to_string(argc - 1) + "\n";
        for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
    }
    return put_record(record, text) ? 0 : 1;
}
