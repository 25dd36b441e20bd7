#pragma once
// Path helpers over std::filesystem::path, by whole components: "a/b/" and "a//b" have the
// components a and b, and a "." inside a path is no component.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovra::platform::os {

namespace fs = std::filesystem;

// base joined with rel; an absolute rel replaces base.
fs::path path_join(const fs::path& base, const fs::path& rel);
void path_push(fs::path& base, const fs::path& rel);

// The path without its last component; none for a root alone or an empty path. The parent of a
// single relative component is the empty path.
std::optional<fs::path> path_parent(const fs::path& path);

// The root (when the path has one) and then each name, in order.
std::vector<fs::path> path_components(const fs::path& path);

// The rest of path below base when path begins with every component of base (compared whole:
// "/games/dovra2" is not below "/games/dovra"); the empty path when they are equal; else none.
std::optional<fs::path> path_strip_prefix(const fs::path& path, const fs::path& base);

// True when the path is a folder, links followed; false when it cannot be inspected.
bool path_is_dir(const fs::path& path);

// The path as text in its native form, for messages; bytes that are not UTF-8 show as U+FFFD.
std::string path_display(const fs::path& path);

// Platform backend: whether two components name the same thing (exact on Linux).
bool path_component_equal(const fs::path& a, const fs::path& b);

// Platform backend: the path's root (empty when it has none) and the rest below it. On Windows the
// root is parsed here rather than by the C++ library, which knows no \\?\ and no share roots.
struct PathRootSplit {
    fs::path root;
    fs::path rest;
};
PathRootSplit path_split_root(const fs::path& path);

}  // namespace dovra::platform::os
