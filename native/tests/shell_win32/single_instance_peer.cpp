// The other launcher of the single-instance tests:
//   single_instance_peer second IDENTIFIER [ARGS...]  a later start: exits 0 as second, 10 as first, 11 failed
//   single_instance_peer hold IDENTIFIER              a first start that runs until it is killed
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "os/windows/wide.hpp"
#include "shell/win32/single_instance.hpp"

namespace si = dovra::platform::shell::win32;

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 64;
    const std::wstring mode = argv[1];
    const std::string identifier = dovra::platform::os::win::wide_to_utf8(argv[2]);
    si::InstanceGuard guard;
    std::string error;
    if (mode == L"second") {
        switch (si::acquire_instance(identifier, si::own_instance_message(), nullptr, guard, error)) {
            case si::InstanceOutcome::second: return 0;
            case si::InstanceOutcome::first: return 10;
            case si::InstanceOutcome::failed: return 11;
        }
    }
    if (mode == L"hold") {
        if (si::acquire_instance(identifier, "", [](std::string) {}, guard, error) != si::InstanceOutcome::first)
            return 12;
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
        return 0;
    }
    return 64;
}
