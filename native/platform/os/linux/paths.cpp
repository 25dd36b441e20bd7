// Paths on Linux are bytes; components compare exactly and display as UTF-8.
#include "os/paths.hpp"
#include "os/utf8.hpp"

namespace dovra::platform::os {

bool path_component_equal(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

PathRootSplit path_split_root(const fs::path& path) { return {path.root_path(), path.relative_path()}; }

std::string path_display(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace dovra::platform::os
