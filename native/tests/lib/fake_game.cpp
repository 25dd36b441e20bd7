// The game's stand-in on Windows. Started as "--sleep READY" it makes the file READY and waits 30 s
// (a game that runs); otherwise it writes how it was started to the file named by
// DOVRA_TEST_GAME_RECORD ("argc=N", an "arg=..." line per argument, "cwd=...") and exits.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace {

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

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--sleep") {
        if (!write_whole(argv[2], "")) return 3;
        Sleep(30000);
        return 0;
    }
    wchar_t record[32768];
    const DWORD n = GetEnvironmentVariableW(L"DOVRA_TEST_GAME_RECORD", record, 32768);
    if (n == 0 || n >= 32768) return 2;
    std::string text = "argc=" + std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) text += "arg=" + utf8(argv[i]) + "\n";
    wchar_t cwd[32768];
    const DWORD c = GetCurrentDirectoryW(32768, cwd);
    text += "cwd=" + utf8(std::wstring(cwd, c)) + "\n";
    // Whole or not at all: the test waits for the file.
    const std::wstring part = std::wstring(record, n) + L".part";
    if (!write_whole(part, text)) return 4;
    return MoveFileExW(part.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
