#pragma once
// The updater's program:
//   apply --package FILE --waitPid PID --root ROOT [--packageDir DIR]   replace "current"
//   install --package FILE [--root ROOT]                                lay out an installation
//   start [ARG...]                                                      start the installation
// It has no window and, on Windows, no console (a GUI program, so that a shortcut's start shows
// nothing): everything it does and every failure goes to ROOT/UpdateNix.log; install also prints
// the launcher's path, or why it failed, on the standard streams a caller gave it.

#include <string>
#include <vector>

namespace dovra::platform::selfupdate {

// The whole program, with its arguments as UTF-8 (argv[0] first); returns its exit code.
int updatenix_main(const std::vector<std::string>& argv);

}  // namespace dovra::platform::selfupdate
