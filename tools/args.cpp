/*
 * Splits command-line arguments into named options and positional words, then lets a command
 * reject option names it does not know. fail_with and usage_error print to stderr and return exit
 * codes 1 and 2.
 */
#include "args.hpp"

#include <cstdio>

namespace dovra::tool {

std::optional<std::string> Args::parse(int argc, char** argv, int first, Args& out) {
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        // Each "--name" takes the following argument as its value; a bare "--" is treated as
        // positional.
        if (a.rfind("--", 0) == 0 && a.size() > 2) {
            if (i + 1 >= argc) return "option " + a + " needs a value";
            // emplace does not overwrite, so a repeated option name is reported instead of
            // replacing the first value.
            if (!out.options.emplace(a.substr(2), argv[i + 1]).second) return "option " + a + " given twice";
            ++i;
        } else {
            out.positional.push_back(std::move(a));
        }
    }
    return std::nullopt;
}

// Returns the first option, with its "--" restored, whose name is not among known; nullopt when
// all are known.
std::optional<std::string> Args::unexpected(std::initializer_list<std::string_view> known) const {
    for (const auto& [name, value] : options) {
        bool ok = false;
        for (auto k : known) ok = ok || k == name;
        if (!ok) return "--" + name;
    }
    return std::nullopt;
}

int fail_with(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

int usage_error(const std::string& text) {
    std::fprintf(stderr, "dovra-tool: %s\nrun 'dovra-tool help' for the commands\n", text.c_str());
    return 2;
}

}  // namespace dovra::tool
