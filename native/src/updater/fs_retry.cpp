#include "updater/fs_retry.hpp"

#include "os/async_file.hpp"
#include "os/interference.hpp"
#include "updater/net_errors.hpp"

namespace dovra::updater {

namespace os = platform::os;
namespace rt = platform::runtime;

rt::Task<Res<void>> rename_with_retry(std::filesystem::path from, std::filesystem::path to) {
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) co_await rt::sleep((attempt - 1) * FS_RETRY_STEP);
        auto r = co_await os::async_rename(from, to);
        if (r) co_return Res<void>{};
        if (attempt < FS_RETRY_ATTEMPTS && os::io_error_is_rename_interference(r.error())) continue;
        co_return fail(ContextError(std::move(r).error()).with_context(ctx_rename_download_to(to)));
    }
}

rt::Task<Result<void, IoError>> create_dir_all_with_retry(std::filesystem::path path) {
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) co_await rt::sleep((attempt - 1) * FS_RETRY_STEP);
        auto r = co_await os::async_create_dir_all(path);
        if (r) co_return r;
        if (!os::io_error_is_bad_pathname(r.error())) co_return r;
        // The literal form of the path sometimes gets past the refusal; its own error never counts.
        if (auto verbatim = os::path_verbatim(path)) {
            if (co_await os::async_create_dir_all(*verbatim)) co_return Result<void, IoError>{};
        }
        if (attempt == FS_RETRY_ATTEMPTS) co_return r;
    }
}

}  // namespace dovra::updater
