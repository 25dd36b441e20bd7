// Update.exe: the updater the launcher starts to replace its "current" folder. The arguments come
// as UTF-16 and are handed on as UTF-8.
#include <string>
#include <vector>

#include "os/windows/wide.hpp"
#include "selfupdate/updater.hpp"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(dovra::platform::os::win::wide_to_utf8(argv[i]));
    return dovra::platform::selfupdate::updatenix_main(args);
}
