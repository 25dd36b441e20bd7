// UpdateNix: the updater the launcher starts to replace its "current" folder.
#include "selfupdate/updater.hpp"

int main(int argc, char** argv) { return dovra::platform::selfupdate::updatenix_main(argc, argv); }
