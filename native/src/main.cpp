// The Dovra launcher.
#include "launcher/app.hpp"
#include "os/process.hpp"

int main(int argc, char** argv) {
    // Called before run, so it holds for the launcher's whole run.
    dovra::platform::os::keep_freed_memory_for_reuse();
    dovra::launcher::run(argc, argv);
}
