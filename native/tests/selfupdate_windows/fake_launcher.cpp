// A launcher stand-in for the updater's tests on Windows: started with an argument, it notes the
// text of stamp.txt beside it (the version it belongs to) and the argument in ..\ran.log; started
// with "noop" it only ends.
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring arg = argc > 1 ? argv[1] : L"";
    if (arg == L"noop") return 0;
    const std::wstring dir = folder_of_self();
    std::string line = read_all(dir + L"\\stamp.txt");
    if (!arg.empty()) line += " " + std::string(arg.begin(), arg.end());
    line += "\n";
    const std::wstring log = dir.substr(0, dir.find_last_of(L"\\/")) + L"\\ran.log";
    HANDLE h = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    DWORD wrote = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
    CloseHandle(h);
    return 0;
}
