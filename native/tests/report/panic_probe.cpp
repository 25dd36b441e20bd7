// Starts error reporting as the launcher does and panics, on the main thread or on a thread of its
// own: the test that runs it checks the exit code, the standard error stream and what reached the
// tracker. Usage: report_panic_probe DSN INSTALL_ID main|worker MESSAGE
#include <string>
#include <thread>

#include "error/panic.hpp"
#include "lib/report.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    auto guard = dovra::lib::init_error_reporting(argv[1], std::string(argv[2]));
    const std::string where = argv[3];
    const std::string message = argv[4];
    if (where == "worker") {
        std::thread worker([&] { dovra::panic(message); });
        worker.join();
    }
    dovra::panic(message);
}
