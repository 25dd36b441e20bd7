/*
 * Runs one install in order: checks the plan's paths for links, sums the planned sizes, checks
 * free space, creates the root, checks the paths again, downloads every file, then replaces the
 * version file. Each step returns on its first failure, so version.json is only written after
 * download_files succeeds. The free-space check counts bytes already on disk, so a resumed run
 * asks only for what is still missing.
 */
#include "updater/install.hpp"

#include <charconv>
#include <limits>

#include "os/async_file.hpp"
#include "os/folders.hpp"
#include "os/paths.hpp"
#include "updater/download.hpp"
#include "updater/fs_retry.hpp"
#include "updater/link_safety.hpp"
#include "updater/net_errors.hpp"
#include "updater/timeouts.hpp"
#include "updater/verify.hpp"
#include "updater/version_file.hpp"

namespace dovra::updater {

namespace fs = std::filesystem;
namespace os = platform::os;
namespace rt = platform::runtime;

// Decimal units, truncated below a gigabyte: 999,999,999 bytes gives "999 MB" and 999 gives "0
// KB", while 1,234,567,890 gives "1.2 GB" with one decimal.
std::string format_size(std::uint64_t n) {
    if (n >= 1'000'000'000) {
        // to_chars, not printf: the toolkit sets the process locale, and the text keeps its decimal point.
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(n) / 1'000'000'000.0,
                                       std::chars_format::fixed, 1);
        return std::string(buf, res.ptr) + " GB";
    }
    if (n >= 1'000'000) return std::to_string(n / 1'000'000) + " MB";
    return std::to_string(n / 1'000) + " KB";
}

// Climbs one parent at a time until a path's metadata can be read; the answer is none once
// path_parent gives no parent.
std::optional<fs::path> nearest_existing_ancestor(const fs::path& path) {
    std::optional<fs::path> p = path;
    while (p) {
        if (os::file_metadata(*p)) return p;
        p = os::path_parent(*p);
    }
    return std::nullopt;
}

rt::Task<Res<void>> ensure_free_space(const fs::path& root, const std::vector<PlannedFile>& files, std::uint64_t total) {
    // The root may not exist yet, so free space is asked of the nearest folder that does, or of
    // the root itself when no such folder is found.
    const fs::path target = nearest_existing_ancestor(root).value_or(root);
    auto free = os::volume_free_space(target);
    if (!free) co_return Res<void>{};  // the check is skipped when the volume cannot tell

    // What is already on disk, by length only, in one job on the blocking pool; a failed job
    // counts nothing as present.
    auto measure = [&root, &files] {
        std::uint64_t present = 0;
        for (const auto& row : files) {
            const fs::path final_path = join_manifest_path(root, row.file.path);
            auto meta = os::file_metadata(final_path);
            // A final file of exactly the planned length counts whole; otherwise a partial
            // download of 1 to size_bytes bytes counts its length, so each row adds at most its
            // own size.
            if (meta && meta->len == row.file.size_bytes) {
                present += row.file.size_bytes;
                continue;
            }
            auto partial = os::file_metadata(partial_path(final_path));
            if (partial && partial->len >= 1 && partial->len <= row.file.size_bytes) present += partial->len;
        }
        return present;
    };
    auto measured = co_await rt::spawn_blocking(std::move(measure));
    const std::uint64_t present = measured ? *measured : 0;
    // When total is the sum of the row sizes, as install_release passes it, present cannot exceed
    // it; example: total 3 GB with 1 GB present needs 2 GB.
    const std::uint64_t need = total - present;
    if (*free >= need) co_return Res<void>{};
    co_return fail(error_msg("not enough space: need " + format_size(need) + ", only " + format_size(*free) + " free"));
}

rt::Task<Res<void>> install_release(fs::path root, const std::vector<PlannedFile>& files,
                                    manifest::LocalVersion version, const ProgressCallback& progress) {
    if (auto r = co_await ensure_no_links_in_plan(root, files); !r) co_return r;

    std::uint64_t total = 0;
    for (const auto& row : files) {
        // The sum is refused before it would pass the largest 64-bit value.
        if (row.file.size_bytes > std::numeric_limits<std::uint64_t>::max() - total) {
            co_return fail(error_msg("manifest download size overflow"));
        }
        total += row.file.size_bytes;
    }
    if (auto r = co_await ensure_free_space(root, files, total); !r) co_return r;
    if (auto made = co_await create_dir_all_with_retry(root); !made) {
        co_return fail(ContextError(std::move(made).error()).with_context(std::string(CTX_CREATE_INSTALL_ROOT)));
    }
    // The first walk ended at the first missing component; the root and its parents now exist, so
    // they are walked again before anything is written below them.
    if (auto r = co_await ensure_no_links_in_plan(root, files); !r) co_return r;

    auto client = build_http_client(DOWNLOAD_CONNECT_TIMEOUT, DOWNLOAD_READ_TIMEOUT);
    if (!client) co_return fail(ContextError(std::move(client).error()));
    InstallRun run{root, total, 0, &*client, &progress};
    if (auto r = co_await download_files(run, files); !r) co_return r;
    co_return co_await replace_version_file(root, std::move(version));
}

}  // namespace dovra::updater
