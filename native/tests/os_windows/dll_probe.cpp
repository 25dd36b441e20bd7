// Calls a function of version.dll, a system DLL that is not among Windows' known DLLs, and writes
// to the file named by its argument which version.dll answered: the full path of the module loaded
// and the value the function returned.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(L"C:\\does-not-exist.dll", &handle);
    wchar_t path[MAX_PATH] = L"";
    if (HMODULE m = GetModuleHandleW(L"version.dll")) GetModuleFileNameW(m, path, MAX_PATH);
    FILE* out = _wfopen(argv[1], L"w, ccs=UTF-8");
    if (!out) return 3;
    std::fwprintf(out, L"%ls\n%lu\n", path, static_cast<unsigned long>(size));
    std::fclose(out);
    return 0;
}
