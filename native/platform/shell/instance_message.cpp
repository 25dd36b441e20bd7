/*
 * Joins a working directory and arguments into one bar-separated text, and splits such text back,
 * taking the first piece as the directory and the rest as arguments.
 */
#include "shell/instance_message.hpp"

namespace dovra::platform::shell {

std::string instance_message(std::string_view cwd, const std::vector<std::string>& args) {
    std::string text(cwd);
    for (const auto& a : args) {
        text += '|';
        text += a;
    }
    return text;
}

std::pair<std::vector<std::string>, std::string> parse_instance_message(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // At least one piece is always pushed, so front() is valid even for empty text; "/x|a" gives
    // cwd "/x" and args ["a"].
    while (true) {
        auto bar = text.find('|', start);
        parts.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    std::string cwd = std::move(parts.front());
    parts.erase(parts.begin());
    return {std::move(parts), std::move(cwd)};
}

}  // namespace dovra::platform::shell
