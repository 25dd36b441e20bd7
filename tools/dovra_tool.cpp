// dovra-tool: what a studio and the tests use around the update server, built from the launcher's
// own library so that it reads, checks and plans exactly as the launcher does.

#include <cstdio>
#include <cstring>
#include <string>

#include "args.hpp"
#include "commands.hpp"

namespace {

// tool_main prints this help to stdout when the user asks for it, and to stderr when no command is
// given. Every command listed here is dispatched by the groups below.
constexpr const char* kHelp = R"(dovra-tool: the launcher's update engine from the command line

  dovra-tool manifest validate FILE
      Checks FILE as the launcher checks the update server's manifest.json.
  dovra-tool manifest plan FILE --cdn-base URL [--local VERSION_JSON]
      Prints the download plan the launcher would make (VERSION_JSON: the installed version.json).
  dovra-tool manifest build --version V --base-version B --base DIR
                            [--patch DIR --from-base F] --out ROOT
      Hashes the folders and writes an update server's tree under ROOT.
  dovra-tool check --root DIR --cdn-base URL
      The launcher's update check with DIR as the install folder: prints the status as JSON.
  dovra-tool install --root DIR --cdn-base URL
      The launcher's download task into DIR: one JSON line per event.
  dovra-tool launcher pack --from DIR --version V --out DIR [--channel C] [--id ID] [--exe NAME]
      Packs the launcher build in DIR (NAME: its executable, default dovra-launcher) as a self-update
      package with its sq.version and adds it to releases.<C>.json in the output folder; copy that
      folder to /launcher on the update server to publish it.
  dovra-tool launcher install --package FILE --root ROOT [--updater UPDATENIX]
      Lays out an installation under ROOT from a package, as the installer does: ROOT/current,
      ROOT/packages and the updater (default: UpdateNix beside dovra-tool).
  (check and install also take --time-scale F, 0 < F <= 1, to shorten pauses and time limits.)
)";

}  // namespace

// Arguments arrive as UTF-8 on every system: the entry point of each system (linux/main.cpp,
// windows/main.cpp) passes them on.
int dovra::tool::tool_main(int argc, char** argv) {
    // With no arguments the help goes to stderr and the exit code is 2, as for a usage error. An
    // explicit "help" or "--help" prints it to stdout and exits with 0.
    if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string group = argv[1];
    if (group == "manifest") {
        if (argc < 3) return usage_error("manifest needs a command: validate, plan or build");
        std::string cmd = argv[2];
        Args args;
        // For the two-word groups, options start at argv[3], after the group and its command word.
        // An error from Args::parse is reported before the command word is checked, so a malformed
        // option wins over an unknown command.
        if (auto err = Args::parse(argc, argv, 3, args)) return usage_error(*err);
        if (cmd == "validate") return manifest_validate(args);
        if (cmd == "plan") return manifest_plan(args);
        if (cmd == "build") return manifest_build(args);
        return usage_error("unknown manifest command '" + cmd + "'");
    }
    // check and install have no second word, so their options start at argv[2]. They share one
    // parse and differ only in the function called.
    if (group == "check" || group == "install") {
        Args args;
        if (auto err = Args::parse(argc, argv, 2, args)) return usage_error(*err);
        return group == "check" ? check(args) : install(args);
    }
    if (group == "launcher") {
        if (argc < 3) return usage_error("launcher needs a command: pack or install");
        std::string cmd = argv[2];
        Args args;
        if (auto err = Args::parse(argc, argv, 3, args)) return usage_error(*err);
        if (cmd == "pack") return launcher_pack(args);
        if (cmd == "install") return launcher_install(args);
        return usage_error("unknown launcher command '" + cmd + "'");
    }
    // Any other first word ends as a usage error with exit code 2, including one that looks like
    // an option.
    return usage_error("unknown command '" + group + "'");
}
