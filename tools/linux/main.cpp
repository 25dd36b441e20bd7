// Arguments on Linux are the bytes the caller passed, UTF-8 in practice.
#include "commands.hpp"
#include "os/process.hpp"

int main(int argc, char** argv) {
    dovra::platform::os::keep_freed_memory_for_reuse();
    return dovra::tool::tool_main(argc, argv);
}
