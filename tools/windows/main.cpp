// The wide entry point: Windows' narrow arguments are in the ANSI code page, which cannot hold
// every file name, so the UTF-16 arguments are converted to UTF-8 here.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.hpp"
#include "os/windows/wide.hpp"

int wmain(int argc, wchar_t** argv) {
    // Scripts read the output as lines on either system: '\n' stays '\n' rather than becoming
    // "\r\n", so the bytes match the Linux tool's.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(dovra::platform::os::win::wide_to_utf8(argv[i]));
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return dovra::tool::tool_main(argc, pointers.data());
}
