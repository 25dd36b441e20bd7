#include "updater/link_safety.hpp"

#include "os/async_file.hpp"
#include "os/files.hpp"
#include "os/paths.hpp"
#include "updater/net_errors.hpp"
#include "updater/verify.hpp"

namespace dovra::updater {

namespace os = platform::os;

platform::runtime::Task<Res<void>> ensure_no_link_in_path(fs::path root, fs::path path) {
    const auto rest = os::path_strip_prefix(path, root);
    if (!rest) co_return fail(error_msg(std::string(UNSAFE_OUTSIDE_ROOT)));
    fs::path current = root;
    for (const auto& component : os::path_components(*rest)) {
        os::path_push(current, component);
        auto meta = co_await os::async_symlink_metadata(current);
        if (meta) {
            if (meta->is_symlink) co_return fail(error_msg(std::string(UNSAFE_LINK_IN_TREE)));
            continue;
        }
        // Nothing can exist below a missing component.
        if (os::io_error_is_not_found(meta.error())) co_return Res<void>{};
        co_return fail(ContextError(std::move(meta).error()).with_context(std::string(CTX_INSPECT_INSTALL_TREE)));
    }
    co_return Res<void>{};
}

platform::runtime::Task<Res<void>> ensure_no_links_in_plan(const fs::path& root, const std::vector<PlannedFile>& rows) {
    for (const auto& row : rows) {
        const fs::path final_path = join_manifest_path(root, row.file.path);
        if (auto r = co_await ensure_no_link_in_path(root, final_path); !r) co_return r;
        if (auto r = co_await ensure_no_link_in_path(root, partial_path(final_path)); !r) co_return r;
    }
    co_return Res<void>{};
}

}  // namespace dovra::updater
