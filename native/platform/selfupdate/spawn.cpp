// The updater and the launcher are started through the os process interface, detached, on every
// system.
#include "os/process.hpp"
#include "selfupdate/system.hpp"

namespace dovra::platform::selfupdate::sys {

Result<long, IoError> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                     const fs::path& working_dir) {
    auto command = os::process_command_new(program);
    for (const auto& a : args) os::process_command_arg(command, a);
    os::process_command_current_dir(command, working_dir);
    os::process_command_detach(command);
    auto child = os::process_spawn(command);
    if (!child) return fail(std::move(child.error()));
    return child->id();
}

}  // namespace dovra::platform::selfupdate::sys
