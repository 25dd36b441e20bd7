// A planted "version.dll": what an attacker leaves beside a program. It answers the one function the
// probe calls with a value the system's never gives.
#include <windows.h>

extern "C" __declspec(dllexport) DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR, LPDWORD handle) {
    if (handle) *handle = 0;
    return 0x5EED;
}
