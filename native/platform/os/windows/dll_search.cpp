// Linked into every program of the Windows build (cmake/WindowsDllSearch.cmake): DLLs loaded by
// name come from the system folder only, never from the program's own folder or the working
// folder, where a planted copy of a system DLL would otherwise be loaded (a launcher or installer
// run from Downloads). It runs before anything else of the program, as the first constructor; the
// system DLLs the program uses are delay-loaded, so none of them is loaded before it. DLLs of the
// program's own (WebView2Loader.dll) are loaded by their full path.
#include <windows.h>

namespace {

[[gnu::constructor(101)]] void load_system_dlls_from_the_system_folder() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace
