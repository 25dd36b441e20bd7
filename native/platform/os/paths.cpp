// Path helpers that are the same on every system; the backend decides how components compare and
// how a path becomes text.
#include "os/paths.hpp"

#include "os/files.hpp"

namespace dovra::platform::os {

fs::path path_join(const fs::path& base, const fs::path& rel) { return base / rel; }

void path_push(fs::path& base, const fs::path& rel) { base /= rel; }

std::vector<fs::path> path_components(const fs::path& path) {
    std::vector<fs::path> out;
    auto [root, rel] = path_split_root(path);
    if (!root.empty()) out.push_back(std::move(root));
    bool first = out.empty();
    for (const auto& piece : rel) {
        // A trailing separator shows up as an empty piece; "." only counts at the very start.
        if (piece.empty()) continue;
        if (piece == "." && !first) continue;
        out.push_back(piece);
        first = false;
    }
    return out;
}

std::optional<fs::path> path_parent(const fs::path& path) {
    auto parts = path_components(path);
    if (parts.empty()) return std::nullopt;
    if (parts.size() == 1 && !path_split_root(path).root.empty()) return std::nullopt;
    fs::path out;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) out /= parts[i];
    return out;
}

std::optional<fs::path> path_strip_prefix(const fs::path& path, const fs::path& base) {
    const auto parts = path_components(path);
    const auto prefix = path_components(base);
    if (prefix.size() > parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (!path_component_equal(parts[i], prefix[i])) return std::nullopt;
    }
    fs::path rest;
    for (std::size_t i = prefix.size(); i < parts.size(); ++i) rest /= parts[i];
    return rest;
}

// Through the backend's metadata, which takes every path the system does (the C++ library's own
// queries stop at 260 characters on Windows).
bool path_is_dir(const fs::path& path) {
    auto meta = file_metadata(path);
    return meta && meta->is_dir;
}

}  // namespace dovra::platform::os
