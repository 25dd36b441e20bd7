#pragma once

#include "args.hpp"

namespace dovra::tool {

// The tool's commands by name, from arguments in UTF-8.
int tool_main(int argc, char** argv);

int manifest_validate(const Args& args);
int manifest_plan(const Args& args);
int manifest_build(const Args& args);
int check(const Args& args);
int install(const Args& args);
int launcher_pack(const Args& args);
int launcher_install(const Args& args);

}  // namespace dovra::tool
