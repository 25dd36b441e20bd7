#pragma once

#include "args.hpp"

namespace dovra::tool {

int manifest_validate(const Args& args);
int manifest_plan(const Args& args);
int manifest_build(const Args& args);
int check(const Args& args);
int install(const Args& args);
int launcher_pack(const Args& args);
int launcher_install(const Args& args);

}  // namespace dovra::tool
