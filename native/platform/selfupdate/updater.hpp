#pragma once
// The updater's program:
//   apply --package FILE --waitPid PID --root ROOT [--packageDir DIR]   replace "current"
//   install --package FILE [--root ROOT]                                lay out an installation
//   start [ARG...]                                                      start the installation
// It has no window: everything apply and start do and every failure goes to ROOT/UpdateNix.log.

#include <string>
#include <vector>

namespace dovra::platform::selfupdate {

// The whole program, with its arguments as UTF-8 (argv[0] first); returns its exit code.
int updatenix_main(const std::vector<std::string>& argv);

}  // namespace dovra::platform::selfupdate
