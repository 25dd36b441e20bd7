// A DLL whose detach call waits for work that another thread of the process is doing, as a DLL
// whose detach call takes a lock that thread holds (win32_exit_test.cpp).
#include <windows.h>

namespace {

HANDLE g_finished = nullptr;

DWORD WINAPI work(void*) {
    Sleep(INFINITE);
    SetEvent(g_finished);
    return 0;
}

}  // namespace

extern "C" __declspec(dllexport) void start_work_the_detach_waits_for() {
    g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (HANDLE t = CreateThread(nullptr, 0, work, nullptr, 0, nullptr)) CloseHandle(t);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH && g_finished) WaitForSingleObject(g_finished, INFINITE);
    return TRUE;
}
