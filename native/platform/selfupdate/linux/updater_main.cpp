// UpdateNix: the updater the launcher starts to replace its "current" folder.
#include <string>
#include <vector>

#include "selfupdate/updater.hpp"

int main(int argc, char** argv) {
    return dovra::platform::selfupdate::updatenix_main(std::vector<std::string>(argv, argv + argc));
}
