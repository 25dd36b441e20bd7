#pragma once
// The updater's program: "apply --package FILE --waitPid PID --root ROOT [--packageDir DIR]".
// It has no window: everything it does and every failure goes to ROOT/UpdateNix.log.

namespace dovra::platform::selfupdate {

// The whole program; returns its exit code.
int updatenix_main(int argc, char** argv);

}  // namespace dovra::platform::selfupdate
