#include "updater/link_safety.hpp"

#include <optional>
#include <string_view>

#include "os/files.hpp"
#include "os/paths.hpp"
#include "runtime/runtime.hpp"
#include "updater/net_errors.hpp"
#include "updater/verify.hpp"

namespace dovra::updater {

namespace os = platform::os;
namespace rt = platform::runtime;

namespace {

// The check of one existing component: a link refuses the path; a missing one ends the walk, since
// nothing can exist below it.
enum class Step { go_on, end };

Res<Step> check_component(const fs::path& current) {
    auto meta = os::file_symlink_metadata_if_present(current);
    if (!meta) return fail(ContextError(std::move(meta).error()).with_context(std::string(CTX_INSPECT_INSTALL_TREE)));
    if (!*meta) return Step::end;
    if ((*meta)->is_symlink) return fail(error_msg(std::string(UNSAFE_LINK_IN_TREE)));
    return Step::go_on;
}

// One path's walk below the root, on the calling thread: each existing component's own metadata,
// links not followed, up to the first missing one.
Res<void> walk_path(const fs::path& root, const fs::path& rest) {
    fs::path current = root;
    for (const auto& component : os::path_components(rest)) {
        os::path_push(current, component);
        auto step = check_component(current);
        if (!step) return fail(std::move(step).error());
        if (*step == Step::end) return {};
    }
    return {};
}

using Char = fs::path::value_type;
using View = std::basic_string_view<Char>;

bool is_separator(Char c) { return c == Char('/') || c == fs::path::preferred_separator; }

constexpr Char kDots[] = {Char('.'), Char('.')};
constexpr View kDot(kDots, 1);
constexpr View kDotDot(kDots, 2);

// Calls f with each name of `rest`, in order, while it answers true.
template <class F>
void each_name(View rest, F&& f) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        if (!f(rest.substr(start, end - start)) || end == rest.size()) return;
        start = end + 1;
    }
}

// The text of `path` below `root` when it is the root's own text, one separator and plain names
// (the paths this engine joins itself); none for anything else, which the comparison by
// components decides. Both find the same names for such a path.
std::optional<View> plain_rest(const fs::path& root, const fs::path& path) {
    const View r = root.native();
    const View p = path.native();
    if (r.empty() || is_separator(r.back()) || r.back() == Char(':')) return std::nullopt;
    if (p.size() <= r.size() + 1 || !p.starts_with(r) || !is_separator(p[r.size()])) return std::nullopt;
    const View rest = p.substr(r.size() + 1);
    bool plain = true;
    each_name(rest, [&](View name) {
        plain = !name.empty() && name != kDot && name != kDotDot && name.find(Char(':')) == View::npos;
        return plain;
    });
    if (!plain) return std::nullopt;
    return rest;
}

// How far the walk of a plain path got: how many of its names were there (none of them a link)
// before the first missing one, if any.
struct Walked {
    std::size_t names = 0;
};

// The walk of a plain path, each component joined to the one before as the general walk does.
Res<Walked> walk_plain(const fs::path& root, View rest) {
    fs::path current = root;
    Walked walked;
    std::optional<ContextError> error;
    each_name(rest, [&](View name) {
        current /= name;
        auto step = check_component(current);
        if (!step) {
            error = std::move(step).error();
            return false;
        }
        if (*step == Step::end) return false;
        ++walked.names;
        return true;
    });
    if (error) return fail(std::move(*error));
    return walked;
}

// The text before the last name: the folder of a plain rest.
View folder_of(View rest) {
    std::size_t i = rest.size();
    while (i > 0 && !is_separator(rest[i - 1])) --i;
    return rest.substr(0, i);
}

std::size_t name_count(View rest) {
    std::size_t n = 0;
    each_name(rest, [&](View) { return ++n, true; });
    return n;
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
    if (auto plain = plain_rest(root, path)) {
        auto walked = walk_plain(root, *plain);
        if (!walked) return fail(std::move(walked).error());
        return {};
    }
    auto rest = os::path_strip_prefix(path, root);
    if (!rest) return fail(error_msg(std::string(UNSAFE_OUTSIDE_ROOT)));
    return walk_path(root, *rest);
}

namespace {

// What the walk of a file's folder found: the folder whole (every component there and a folder),
// a component missing (where the walk of the file's path ends too), or anything else, after which
// the file's whole path has been walked.
enum class Folder { whole, missing, walked };

Res<Folder> walk_folder_of(const fs::path& root, const fs::path& path, std::optional<View>* folder_text) {
    const auto rest = plain_rest(root, path);
    if (!rest || name_count(*rest) < 2) {
        if (auto r = check_no_link_in_path(root, path); !r) return fail(std::move(r).error());
        return Folder::walked;
    }
    View folder = folder_of(*rest);
    if (folder_text) *folder_text = folder;
    folder.remove_suffix(1);  // its separator
    fs::path current = root;
    std::optional<ContextError> error;
    Folder seen = Folder::whole;
    bool not_a_folder = false;
    each_name(folder, [&](View name) {
        current /= name;
        auto meta = os::file_symlink_metadata_if_present(current);
        if (!meta) {
            error = ContextError(std::move(meta).error()).with_context(std::string(CTX_INSPECT_INSTALL_TREE));
        } else if (!*meta) {
            seen = Folder::missing;  // nothing can be below it
        } else if ((*meta)->is_symlink) {
            error = error_msg(std::string(UNSAFE_LINK_IN_TREE));
        } else if (!(*meta)->is_dir) {
            not_a_folder = true;
        } else {
            return true;
        }
        return false;
    });
    if (error) return fail(std::move(*error));
    if (not_a_folder) {
        // The whole walk goes on below it, and answers as it would.
        if (auto r = check_no_link_in_path(root, path); !r) return fail(std::move(r).error());
        return Folder::walked;
    }
    return seen;
}

}  // namespace

Res<bool> check_no_link_in_folder_of(const fs::path& root, const fs::path& path) {
    auto seen = walk_folder_of(root, path, nullptr);
    if (!seen) return fail(std::move(seen).error());
    return *seen == Folder::whole;
}

Res<void> check_no_link_in_paths(const fs::path& root, const fs::path& final_path, const fs::path& partial,
                                 bool* partial_missing, bool folder_seen) {
    if (partial_missing) *partial_missing = false;
    const auto final_rest = plain_rest(root, final_path);
    const auto partial_rest = plain_rest(root, partial);
    if (final_rest && partial_rest && folder_of(*final_rest) == folder_of(*partial_rest)) {
        fs::path leaf = root;
        if (folder_seen) {
            leaf /= *final_rest;
            auto step = check_component(leaf);
            if (!step) return fail(std::move(step).error());
        } else {
            auto walked = walk_plain(root, *final_rest);
            if (!walked) return fail(std::move(walked).error());
            const std::size_t folder_names = name_count(*final_rest) - 1;
            if (walked->names < folder_names) {
                // A folder on the way is missing: the partial path's walk ends there too.
                if (partial_missing) *partial_missing = true;
                return {};
            }
        }
        leaf = root;
        leaf /= *partial_rest;
        auto step = check_component(leaf);
        if (!step) return fail(std::move(step).error());
        if (partial_missing) *partial_missing = *step == Step::end;
        return {};
    }
    if (auto r = check_no_link_in_path(root, final_path); !r) return r;
    return check_no_link_in_path(root, partial);
}

rt::Task<Res<void>> ensure_no_link_in_path(fs::path root, fs::path path) {
    auto rest = os::path_strip_prefix(path, root);
    if (!rest) co_return fail(error_msg(std::string(UNSAFE_OUTSIDE_ROOT)));
    if (os::path_components(*rest).empty()) co_return Res<void>{};  // the root itself is trusted
    auto walk = [&root, &path] { return check_no_link_in_path(root, path); };
    co_return co_await walk_on_pool(std::move(walk));
}

rt::Task<Res<void>> ensure_no_links_in_plan(const fs::path& root, const std::vector<PlannedFile>& rows) {
    if (rows.empty()) co_return Res<void>{};
    // Every row's two paths in plan order, in one job: a plan of many small files would otherwise
    // pay a trip to the pool per path component.
    // Rows one after another mostly share their folder: what its walk found for the row before (in
    // this same job, a moment ago) holds for the next one, so only the names in it are looked at.
    auto walks = [&root, &rows]() -> Res<void> {
        fs::path::string_type last_folder;  // the text of the row before's folder, found whole or missing
        std::optional<Folder> last;
        for (const auto& row : rows) {
            const fs::path final_path = join_manifest_path(root, row.file.path);
            const fs::path partial = partial_path(final_path);
            const auto rest = plain_rest(root, final_path);
            std::optional<Folder> seen;
            if (last && rest && name_count(*rest) >= 2 && folder_of(*rest) == View(last_folder)) {
                seen = last;
            } else {
                std::optional<View> text;
                auto walked = walk_folder_of(root, final_path, &text);
                if (!walked) return fail(std::move(walked).error());
                seen = *walked;
                last.reset();
                if (*seen != Folder::walked && text) {
                    last_folder = fs::path::string_type(*text);
                    last = seen;
                }
            }
            switch (*seen) {
                case Folder::missing: break;  // both walks end in the folder
                case Folder::whole:
                    if (auto r = check_no_link_in_paths(root, final_path, partial, nullptr, true); !r) return r;
                    break;
                case Folder::walked:
                    if (auto r = check_no_link_in_path(root, partial); !r) return r;
                    break;
            }
        }
        return {};
    };
    co_return co_await walk_on_pool(std::move(walks));
}

}  // namespace dovra::updater
