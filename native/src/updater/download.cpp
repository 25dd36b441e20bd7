#include "updater/download.hpp"

#include <algorithm>
#include <limits>

#include "crypto/sha256.hpp"
#include "os/async_file.hpp"
#include "os/paths.hpp"
#include "updater/fs_retry.hpp"
#include "updater/http_task.hpp"
#include "updater/link_safety.hpp"
#include "updater/net_errors.hpp"
#include "updater/verify.hpp"

namespace dovra::updater {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace os = platform::os;
namespace rt = platform::runtime;
using platform::crypto::Sha256State;

namespace {

// One attempt's open partial file, the digest of every byte in it, and its length.
struct Attempt {
    os::AsyncFile file;
    Sha256State sha;
    std::uint64_t offset = 0;
};

struct Target {
    const PlannedFile& row;
    const fs::path& final_path;
    const fs::path& partial;
};

void report(const InstallRun& run, ProgressPhase phase, const PlannedFile& row, std::uint64_t current) {
    (*run.progress)(make_progress(phase, row.file.path, run.bytes_done + current, run.total));
}

rt::Task<Res<void>> start_fresh(const Target& t, Attempt& a) {
    a.file.close();
    auto created = co_await os::async_file_create(t.partial);
    if (!created) co_return fail(ContextError(std::move(created).error()).with_context(ctx_create_file(t.final_path)));
    a.file = std::move(created).value();
    a.sha = Sha256State();
    a.offset = 0;
    co_return Res<void>{};
}

// One ranged request. Gives whether the server sent the whole file instead of the range.
rt::Task<Res<bool>> fetch_window(InstallRun& run, const Target& t, Attempt& a) {
    const std::uint64_t size = t.row.file.size_bytes;
    const std::uint64_t last = std::min(a.offset + RANGE_WINDOW_BYTES, size) - 1;
    auto request = http::http_get(*run.client, t.row.url);
    request.header("Range", "bytes=" + std::to_string(a.offset) + "-" + std::to_string(last));
    auto sent = co_await on_pool_http([&] { return http::http_send(std::move(request)); });
    if (!sent) co_return fail(net_tag(std::move(sent).error()).with_context(ctx_get(t.row.url)));
    http::Response response = std::move(sent).value();

    if (response.status() >= 400) {
        auto status_error = http::response_error_for_status(std::move(response));
        co_return fail(ContextError(std::move(status_error).error()).with_context(ctx_http_error_for(t.row.url)));
    }
    const bool partial_content = response.status() == 206;
    if (!partial_content && a.offset > 0) {
        // The body is the whole file from its first byte.
        if (auto r = co_await start_fresh(t, a); !r) co_return fail(std::move(r).error());
    }
    const std::uint64_t body_start = a.offset;
    for (;;) {
        auto next = co_await on_pool_http([&] { return http::response_body_next_chunk(response); });
        if (!next) co_return fail(net_tag(std::move(next).error()).with_context(ctx_download_stream(t.final_path)));
        if (!*next) break;
        const http::Chunk& chunk = **next;
        if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - a.offset) {
            co_return fail(download_size_overflow(t.final_path));
        }
        const std::uint64_t new_offset = a.offset + chunk.size();
        if (new_offset > size) {
            co_return fail(error_msg(ctx_download_stream(t.final_path) + ": response exceeded manifest size of " +
                                     std::to_string(size) + " bytes"));
        }
        a.sha.update(chunk.bytes());
        if (auto w = co_await a.file.write_all(chunk.bytes()); !w) {
            co_return fail(ContextError(std::move(w).error()).with_context(ctx_write(t.final_path)));
        }
        a.offset = new_offset;
        report(run, ProgressPhase::downloading, t.row, a.offset);
    }
    if (partial_content && a.offset == body_start) {
        co_return fail(error_msg(ctx_download_stream(t.final_path) + ": connection closed before range completed"));
    }
    co_return !partial_content;
}

// One attempt: resume or start afresh, fetch windows until the file is whole, verify it.
rt::Task<Res<std::uint64_t>> download_attempt(InstallRun& run, const Target& t) {
    const std::uint64_t size = t.row.file.size_bytes;
    Attempt a;
    bool resumed = false;
    const std::uint64_t length = co_await file_len_or_zero(t.partial);
    if (length > 0 && length < size) {
        auto hashed = co_await hash_file_with_progress(t.partial, t.row.file, length, *run.progress, run.total,
                                                       run.bytes_done);
        // A partial file that cannot be read back is started again from zero.
        if (hashed) {
            auto opened = co_await os::async_file_open_append(t.partial);
            if (!opened) {
                co_return fail(ContextError(std::move(opened).error()).with_context(ctx_open_partial(t.final_path)));
            }
            a.file = std::move(opened).value();
            a.sha = std::move(hashed->state);
            a.offset = hashed->hashed;
            resumed = true;
        }
    }
    if (!resumed) {
        if (auto r = co_await start_fresh(t, a); !r) co_return fail(std::move(r).error());
    }

    std::uint32_t stalls = 0;
    while (a.offset < size) {
        const std::uint64_t window_start = a.offset;
        auto window = co_await fetch_window(run, t, a);
        if (window) {
            stalls = 0;
            if (*window) break;  // a whole body: verified as it is
            continue;
        }
        if (!is_retryable(chain_text(window.error()))) co_return fail(std::move(window).error());
        if (a.offset > window_start) {
            stalls = 0;
            continue;
        }
        if (++stalls > MAX_STALLED_WINDOW_RETRIES) co_return fail(std::move(window).error());
        co_await rt::sleep(DOWNLOAD_RETRY_DELAY);
    }

    if (auto r = co_await a.file.flush(); !r) co_return fail(ContextError(std::move(r).error()));
    const auto digest = a.sha.finish();
    const std::string got = platform::crypto::to_hex_lower(digest);
    if (got != t.row.file.sha256) {
        co_return fail(error_msg("SHA256 mismatch for " + t.row.file.path + ": expected " + t.row.file.sha256 + " got " + got));
    }
    a.file.close();
    co_return a.offset;
}

}  // namespace

rt::Task<Res<std::uint64_t>> download_file(InstallRun& run, const PlannedFile& row, const fs::path& final_path) {
    const fs::path partial = partial_path(final_path);
    const Target t{row, final_path, partial};

    // A complete partial download from an earlier run is put in place without a request.
    if (co_await file_matches_digest(partial, row.file, *run.progress, run.total, run.bytes_done)) {
        if (auto r = co_await rename_with_retry(partial, final_path); !r) co_return fail(std::move(r).error());
        co_return row.file.size_bytes;
    }

    std::uint32_t without_growth = 0;
    std::uint32_t mismatches = 0;
    for (std::uint32_t attempt = 1; attempt <= MAX_DOWNLOAD_ATTEMPTS; ++attempt) {
        if (attempt > 1) co_await rt::sleep(DOWNLOAD_RETRY_DELAY);
        const std::uint64_t start_length = co_await file_len_or_zero(partial);
        auto result = co_await download_attempt(run, t);
        if (result) {
            if (auto r = co_await rename_with_retry(partial, final_path); !r) co_return fail(std::move(r).error());
            co_return *result;
        }
        const std::string text = chain_text(result.error());
        if (!is_retryable(text)) {
            (void)co_await os::async_remove(partial);
            co_return fail(std::move(result).error());
        }
        if (text.find("SHA256 mismatch") != std::string::npos) {
            (void)co_await os::async_remove(partial);
            if (++mismatches >= MAX_DIGEST_MISMATCHES) co_return fail(std::move(result).error());
            continue;
        }
        if (co_await file_len_or_zero(partial) > start_length) {
            without_growth = 0;
        } else if (++without_growth >= MAX_ATTEMPTS_WITHOUT_GROWTH) {
            co_return fail(std::move(result).error());
        }
    }
    co_return fail(error_msg("download for " + os::path_display(final_path) + " did not complete after " +
                             std::to_string(MAX_DOWNLOAD_ATTEMPTS) + " attempts"));
}

rt::Task<Res<void>> download_files(InstallRun& run, const std::vector<PlannedFile>& rows) {
    for (const auto& row : rows) {
        const fs::path final_path = join_manifest_path(run.root, row.file.path);
        if (co_await file_matches_digest(final_path, row.file, *run.progress, run.total, run.bytes_done)) {
            run.bytes_done += row.file.size_bytes;
            continue;
        }
        // Also before the folder is made: creating it through a link made during the run would
        // already put folders outside the root.
        if (auto r = co_await ensure_no_link_in_path(run.root, final_path); !r) co_return r;
        if (auto parent = os::path_parent(final_path)) {
            auto made = co_await create_dir_all_with_retry(*parent);
            if (!made) co_return fail(ContextError(std::move(made).error()).with_context(ctx_create_directory(*parent)));
        }
        if (auto r = co_await ensure_no_link_in_path(run.root, final_path); !r) co_return r;
        if (auto r = co_await ensure_no_link_in_path(run.root, partial_path(final_path)); !r) co_return r;
        auto done = co_await download_file(run, row, final_path);
        if (!done) co_return fail(std::move(done).error());
        run.bytes_done += *done;
    }
    co_return Res<void>{};
}

}  // namespace dovra::updater
