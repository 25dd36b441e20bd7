#include <cerrno>

#include "os/interference.hpp"

namespace dovra::platform::os {

bool io_error_is_rename_interference(const IoError& e) {
    const auto code = e.os_code();
    return code && (*code == EBUSY || *code == ETXTBSY || *code == EACCES);
}

// Linux has no such error: folder creation is never retried here.
bool io_error_is_bad_pathname(const IoError&) { return false; }

std::optional<std::filesystem::path> path_verbatim(const std::filesystem::path&) { return std::nullopt; }

}  // namespace dovra::platform::os
