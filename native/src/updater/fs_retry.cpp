/*
 * Creates folders and renames files with bounded retries. Each call goes through a seam that
 * detail::set_fs_retry_calls can replace under a mutex; when no seam is set, the os function runs
 * instead. The *_after functions take the result of a first try made elsewhere, for example inside
 * a blocking job, and continue from attempt 2. Before attempt n they sleep (n - 1) ×
 * FS_RETRY_STEP. The *_with_retry forms make that first try on the blocking pool themselves.
 * Renames are retried only on rename interference, and folder creation only on a bad-pathname
 * error.
 */
#include "updater/fs_retry.hpp"

#include "os/async_file.hpp"
#include "os/interference.hpp"
#include "updater/net_errors.hpp"

#include <mutex>

namespace dovra::updater {

namespace os = platform::os;
namespace rt = platform::runtime;

namespace {

std::mutex calls_mutex;
detail::FsRetryCalls calls;

Result<void, IoError> call_create_dir_all(const std::filesystem::path& path) {
    std::function<Result<void, IoError>(const std::filesystem::path&)> seam;
    {
        std::lock_guard lock(calls_mutex);
        // The seam is copied under the lock and called after the lock is released, so a slow seam
        // never holds the mutex, and a seam may itself replace the calls.
        seam = calls.create_dir_all;
    }
    return seam ? seam(path) : os::create_dir_all(path);
}

Result<void, IoError> call_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::function<Result<void, IoError>(const std::filesystem::path&, const std::filesystem::path&)> seam;
    {
        std::lock_guard lock(calls_mutex);
        seam = calls.rename;
    }
    return seam ? seam(from, to) : os::file_rename(from, to);
}

// The folder, then on error 161 its literal form in the same attempt; that form's own error never
// counts.
Result<void, IoError> create_dir_attempt(const std::filesystem::path& path) {
    auto r = call_create_dir_all(path);
    // Success, or any error other than bad pathname, is returned unchanged.
    if (r || !os::io_error_is_bad_pathname(r.error())) return r;
    if (auto verbatim = os::path_verbatim(path)) {
        // If the literal form fails too, the caller sees the first error, not this one.
        if (call_create_dir_all(*verbatim)) return Result<void, IoError>{};
    }
    return r;
}

}  // namespace

namespace detail {
void set_fs_retry_calls(FsRetryCalls c) {
    std::lock_guard lock(calls_mutex);
    calls = std::move(c);
}
}  // namespace detail

Result<void, IoError> create_dir_all_first_attempt(const std::filesystem::path& path) { return create_dir_attempt(path); }

rt::Task<Res<void>> rename_after(Result<void, IoError> first, std::filesystem::path from, std::filesystem::path to) {
    Result<void, IoError> r = std::move(first);
    // Attempt 1 is the given `first` result. With an FS_RETRY_STEP of s, the later tries wait s,
    // then 2s, and so on.
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            co_await rt::sleep((attempt - 1) * FS_RETRY_STEP);
            r = co_await os::on_blocking_pool(&call_rename, from, to);
        }
        if (r) co_return Res<void>{};
        // Counting the first try, there are at most FS_RETRY_ATTEMPTS tries; the last error gains
        // the rename context.
        if (attempt < FS_RETRY_ATTEMPTS && os::io_error_is_rename_interference(r.error())) continue;
        co_return fail(ContextError(std::move(r).error()).with_context(ctx_rename_download_to(to)));
    }
}

rt::Task<Res<void>> rename_with_retry(std::filesystem::path from, std::filesystem::path to) {
    auto first = co_await os::on_blocking_pool(&call_rename, from, to);
    co_return co_await rename_after(std::move(first), std::move(from), std::move(to));
}

rt::Task<Result<void, IoError>> create_dir_all_after(Result<void, IoError> first, std::filesystem::path path) {
    Result<void, IoError> r = std::move(first);
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            co_await rt::sleep((attempt - 1) * FS_RETRY_STEP);
            r = co_await os::on_blocking_pool(&create_dir_attempt, path);
        }
        if (r) co_return r;
        // The IoError goes back without context; callers such as install_file add the folder
        // context themselves.
        if (!os::io_error_is_bad_pathname(r.error()) || attempt == FS_RETRY_ATTEMPTS) co_return r;
    }
}

rt::Task<Result<void, IoError>> create_dir_all_with_retry(std::filesystem::path path) {
    auto first = co_await os::on_blocking_pool(&create_dir_attempt, path);
    co_return co_await create_dir_all_after(std::move(first), std::move(path));
}

}  // namespace dovra::updater
