#pragma once
// The text a second start of the launcher hands to the running one: its working directory, then
// each of its arguments, all joined by "|". The same on every system; only the transport differs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra::platform::shell {

std::string instance_message(std::string_view cwd, const std::vector<std::string>& args);
// "cwd|arg|arg" into the arguments and the working directory.
std::pair<std::vector<std::string>, std::string> parse_instance_message(std::string_view text);

}  // namespace dovra::platform::shell
