// The game as the Windows page tests install it: started, it notes its arguments beside itself in
// argv.txt (their count, then one a line) and ends. Started with "--hold" it only waits, as a
// running game whose name the launcher finds in the process list.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wstring(argv[1]) == L"--hold") {
        Sleep(120000);
        return 0;
    }
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    std::wstring dir(self, n);
    dir = dir.substr(0, dir.find_last_of(L"\\/"));
    std::string text = std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
    // Written whole, then renamed: the test never reads half a file.
    const std::wstring tmp = dir + L"\\argv.txt.tmp", out = dir + L"\\argv.txt";
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    DWORD wrote = 0;
    const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    CloseHandle(h);
    if (!ok || !MoveFileExW(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;
    return 0;
}
