// The Dovra launcher on Windows: a GUI program (no console), its arguments taken as UTF-16 and
// handed on as UTF-8.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "launcher/app.hpp"
#include "os/windows/wide.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; wide && i < argc; ++i) args.push_back(dovra::platform::os::win::wide_to_utf8(wide[i]));
    LocalFree(wide);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    dovra::launcher::run(static_cast<int>(args.size()), argv.data());
    return 0;
}
