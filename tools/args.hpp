#pragma once
// A small command-line reader: positional words and "--name value" options.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovra::tool {

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;

    // Reads argv[first..]; every option takes a value. Returns an error text on a malformed line.
    static std::optional<std::string> parse(int argc, char** argv, int first, Args& out);

    const std::string* get(std::string_view name) const {
        auto it = options.find(name);
        return it == options.end() ? nullptr : &it->second;
    }
    // The text of an option the command did not expect, if any.
    std::optional<std::string> unexpected(std::initializer_list<std::string_view> known) const;
};

// Prints the text alone on stderr and gives the exit code 1.
int fail_with(const std::string& text);
// Prints a usage line on stderr and gives the exit code 2.
int usage_error(const std::string& text);

}  // namespace dovra::tool
