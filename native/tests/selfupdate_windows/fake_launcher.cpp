// A launcher stand-in for the updater's tests on Windows: started with an argument, it notes the
// text of stamp.txt beside it (the version it belongs to) and the argument in ..\ran.log, and its
// working directory in ..\cwd.log; started with "noop" it only ends, with "hold" it runs until it
// is killed (a game that keeps its working directory).
#include <windows.h>

#include <string>

namespace {

std::wstring folder_of_self() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    std::wstring path(buf, n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::string read_all(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "no stamp";
    char buf[256];
    DWORD got = 0;
    ReadFile(h, buf, sizeof buf, &got, nullptr);
    CloseHandle(h);
    return std::string(buf, got);
}

std::string to_utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool append(const std::wstring& path, const std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    CloseHandle(h);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring arg = argc > 1 ? argv[1] : L"";
    if (arg == L"noop") return 0;
    if (arg == L"hold") {
        Sleep(INFINITE);
        return 0;
    }
    const std::wstring dir = folder_of_self();
    const std::wstring up = dir.substr(0, dir.find_last_of(L"\\/"));
    wchar_t cwd[32768];
    const DWORD n = GetCurrentDirectoryW(32768, cwd);
    if (!append(up + L"\\cwd.log", to_utf8(std::wstring(cwd, n)) + "\n")) return 1;
    std::string line = read_all(dir + L"\\stamp.txt");
    if (!arg.empty()) line += " " + std::string(arg.begin(), arg.end());
    line += "\n";
    return append(up + L"\\ran.log", line) ? 0 : 1;
}
