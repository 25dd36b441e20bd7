// Linked into every Windows test program: a crash prints its exception and the frames of the
// crashing thread (module and offset, for addr2line or nm) and ends the program with code 3 at
// once. Without it, Wine starts its debugger for the crash, which under the test session waits
// until ctest's timeout.
#include <windows.h>

#include <cstdio>

namespace {

void print_frame(int index, DWORD64 pc) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(pc), &module)) {
        GetModuleFileNameA(module, name, sizeof name);
    }
    const char* base = name;
    for (const char* p = name; *p; ++p) {
        if (*p == '\\' || *p == '/') base = p + 1;
    }
    std::fprintf(stderr, "  #%-2d %s+0x%llx (0x%llx)\n", index, base,
                 static_cast<unsigned long long>(pc - reinterpret_cast<DWORD64>(module)), static_cast<unsigned long long>(pc));
}

LONG WINAPI report_crash(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& e = *info->ExceptionRecord;
    std::fprintf(stderr, "crash: exception 0x%08lx at 0x%llx in thread %lu", e.ExceptionCode,
                 static_cast<unsigned long long>(reinterpret_cast<DWORD64>(e.ExceptionAddress)), GetCurrentThreadId());
    if (e.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && e.NumberParameters >= 2) {
        std::fprintf(stderr, " (%s 0x%llx)", e.ExceptionInformation[0] == 0 ? "read of" : e.ExceptionInformation[0] == 1 ? "write to" : "execution at",
                     static_cast<unsigned long long>(e.ExceptionInformation[1]));
    }
    std::fprintf(stderr, "\n");
    CONTEXT c = *info->ContextRecord;
    for (int i = 0; i < 64 && c.Rip; ++i) {
        print_frame(i, c.Rip);
        DWORD64 image = 0;
        RUNTIME_FUNCTION* fn = RtlLookupFunctionEntry(c.Rip, &image, nullptr);
        if (!fn) {  // a leaf function: the return address is on top of the stack
            if (IsBadReadPtr(reinterpret_cast<void*>(c.Rsp), sizeof(DWORD64))) break;
            c.Rip = *reinterpret_cast<DWORD64*>(c.Rsp);
            c.Rsp += sizeof(DWORD64);
            continue;
        }
        void* handler_data = nullptr;
        DWORD64 frame = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, c.Rip, fn, &c, &handler_data, &frame, nullptr);
    }
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

const bool installed = [] {
    SetUnhandledExceptionFilter(report_crash);
    return true;
}();

}  // namespace
