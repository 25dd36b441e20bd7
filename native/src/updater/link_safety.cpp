#include "updater/link_safety.hpp"

#include "os/files.hpp"
#include "os/paths.hpp"
#include "runtime/runtime.hpp"
#include "updater/net_errors.hpp"
#include "updater/verify.hpp"

namespace dovra::updater {

namespace os = platform::os;
namespace rt = platform::runtime;

namespace {

// One path's walk below the root, on the calling thread: each existing component's own metadata,
// links not followed, up to the first missing one.
Res<void> walk_path(const fs::path& root, const fs::path& rest) {
    fs::path current = root;
    for (const auto& component : os::path_components(rest)) {
        os::path_push(current, component);
        auto meta = os::file_symlink_metadata(current);
        if (meta) {
            if (meta->is_symlink) return fail(error_msg(std::string(UNSAFE_LINK_IN_TREE)));
            continue;
        }
        // Nothing can exist below a missing component.
        if (os::io_error_is_not_found(meta.error())) return {};
        return fail(ContextError(std::move(meta).error()).with_context(std::string(CTX_INSPECT_INSTALL_TREE)));
    }
    return {};
}

// The walks run on the blocking pool as one job; a failure of the pool itself is an inspection
// failure too.
template <class F>
rt::Task<Res<void>> walk_on_pool(F walks) {
    auto r = co_await rt::spawn_blocking(std::move(walks));
    if (!r) co_return fail(ContextError(std::move(r).error()).with_context(std::string(CTX_INSPECT_INSTALL_TREE)));
    co_return std::move(r).value();
}

}  // namespace

Res<void> check_no_link_in_path(const fs::path& root, const fs::path& path) {
    auto rest = os::path_strip_prefix(path, root);
    if (!rest) return fail(error_msg(std::string(UNSAFE_OUTSIDE_ROOT)));
    return walk_path(root, *rest);
}

rt::Task<Res<void>> ensure_no_link_in_path(fs::path root, fs::path path) {
    auto rest = os::path_strip_prefix(path, root);
    if (!rest) co_return fail(error_msg(std::string(UNSAFE_OUTSIDE_ROOT)));
    if (os::path_components(*rest).empty()) co_return Res<void>{};  // the root itself is trusted
    auto walk = [&root, &rest] { return walk_path(root, *rest); };
    co_return co_await walk_on_pool(std::move(walk));
}

rt::Task<Res<void>> ensure_no_links_in_plan(const fs::path& root, const std::vector<PlannedFile>& rows) {
    if (rows.empty()) co_return Res<void>{};
    // Every row's two paths in plan order, in one job: a plan of many small files would otherwise
    // pay a trip to the pool per path component.
    auto walks = [&root, &rows]() -> Res<void> {
        for (const auto& row : rows) {
            const fs::path final_path = join_manifest_path(root, row.file.path);
            for (const fs::path& p : {final_path, partial_path(final_path)}) {
                if (auto r = check_no_link_in_path(root, p); !r) return r;
            }
        }
        return {};
    };
    co_return co_await walk_on_pool(std::move(walks));
}

}  // namespace dovra::updater
