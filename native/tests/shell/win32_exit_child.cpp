// The engine's end of the process in a process of its own (win32_exit_test.cpp): with a DLL loaded
// whose detach call waits for a thread's work, it ends with code 7.
#include <windows.h>

#include <string>

#include "shell/engine.hpp"
#include "shell_win32/win32_test_support.hpp"

int wmain() {
    HMODULE dll = LoadLibraryW(dovra::tests::win32::beside_this_program(L"win32_exit_detach_wait.dll").c_str());
    auto start = dll ? reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "start_work_the_detach_waits_for")))
                     : nullptr;
    if (!start) return 2;
    start();
    dovra::platform::shell::make_engine()->exit_process(7);
}
