/*
 * Runs each command body behind a fault point named for the command, inside contain_panic, so an
 * escaping exception becomes the command's failed reply instead of ending the process.
 */
#include "lib/command_task.hpp"

#include <utility>

#include "error/fault_point.hpp"
#include "runtime/contain.hpp"

namespace dovra::lib {

namespace rt = platform::runtime;

namespace {

rt::Task<CommandReply> body_behind_fault_point(std::string name, rt::Task<CommandReply> body) {
    // Called inside the contained task, so anything it throws is contained like the body's own.
    fault_point(name);
    co_return co_await std::move(body);
}

}  // namespace

rt::Task<CommandReply> contained_command(std::string name, rt::Task<CommandReply> body) {
    auto work = body_behind_fault_point(name, std::move(body));
    auto reply = co_await rt::contain_panic(std::move(work), std::move(name));
    if (!reply) co_return fail(std::move(reply).error());
    co_return std::move(reply).value();
}

}  // namespace dovra::lib
