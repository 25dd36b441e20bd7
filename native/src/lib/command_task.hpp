#pragma once
// The boundary of the task commands (check_for_updates, download_update, launch_game and the
// launcher's own two): whatever happens inside a command's body, its call gets an answer and the
// launcher goes on.

#include <string>

#include "error/result.hpp"
#include "runtime/runtime.hpp"

namespace dovra::lib {

// A command's answer: the JSON text of its value, or the plain text its call rejects with.
using CommandReply = Result<std::string, std::string>;

// Runs the body of the command `name` to its reply. An exception that escapes the body ends this
// command only: it is reported as a panic is (the tracker's fatal event, then the flush) without
// ending the process, and the call rejects with the text "NAME ended with an exception: ...".
platform::runtime::Task<CommandReply> contained_command(std::string name,
                                                        platform::runtime::Task<CommandReply> body);

}  // namespace dovra::lib
