// Arguments on Linux are the bytes the caller passed, UTF-8 in practice.
#include "commands.hpp"

int main(int argc, char** argv) { return dovra::tool::tool_main(argc, argv); }
