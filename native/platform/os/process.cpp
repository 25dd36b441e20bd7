// Building a command is the same on every system; the backend starts it.
#include "os/process.hpp"

namespace dovra::platform::os {

ChildCommand process_command_new(fs::path program) {
    ChildCommand command;
    command.program = std::move(program);
    return command;
}

ChildCommand& process_command_arg(ChildCommand& command, std::string arg) {
    command.args.push_back(std::move(arg));
    return command;
}

ChildCommand& process_command_current_dir(ChildCommand& command, fs::path dir) {
    command.working_dir = std::move(dir);
    return command;
}

ChildCommand& process_command_detach(ChildCommand& command) {
    command.detached = true;
    return command;
}

}  // namespace dovra::platform::os
