#include "updater/download.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "crypto/sha256.hpp"
#include "os/async_file.hpp"
#include "os/files.hpp"
#include "os/paths.hpp"
#include "updater/fs_retry.hpp"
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

using Clock = std::chrono::steady_clock;

// How long one blocking-pool job of a window may go on taking chunks before it hands its thread
// back; it bounds how long a stopping pool waits for a window beyond one read.
constexpr auto WINDOW_JOB_SLICE = std::chrono::milliseconds(20);

// One attempt's open partial file, the digest of every byte in it, and its length. The file is on
// the heap so that it stays where a blocking job sees it.
struct Attempt {
    std::unique_ptr<os::File> file;
    Sha256State sha;
    std::uint64_t offset = 0;
};

struct Target {
    const PlannedFile& row;
    const fs::path& final_path;
    const fs::path& partial;
};

IoError file_not_open() { return IoError::with_kind(IoKind::invalid_input, "file is not open"); }

void report(const InstallRun& run, ProgressPhase phase, const PlannedFile& row, std::uint64_t current) {
    (*run.progress)(make_progress(phase, row.file.path, run.bytes_done + current, run.total));
}

Res<void> adopt_fresh(const Target& t, Attempt& a, Result<os::File, IoError> created) {
    if (!created) return fail(ContextError(std::move(created).error()).with_context(ctx_create_file(t.final_path)));
    a.file = std::make_unique<os::File>(std::move(created).value());
    a.sha = Sha256State();
    a.offset = 0;
    return {};
}

rt::Task<Res<void>> start_fresh(const Target& t, Attempt& a) {
    a.file.reset();
    auto created = co_await os::on_blocking_pool(&os::file_create, t.partial);
    co_return adopt_fresh(t, a, std::move(created));
}

// One ranged request. Its blocking work (the request, then every chunk: read, hash, write, report)
// runs as jobs on the blocking pool, each taking chunks for one slice: a trip to the pool and back
// per read and per write would cost more than the bytes themselves with small files or fast
// links. The task sleeps while a job runs, so the state is only ever touched by one thread.
class Window {
public:
    Window(InstallRun& run, const Target& t, Attempt& a) : run_(run), t_(t), a_(a) {}

    bool finished() const { return result_.has_value(); }
    // Success: whether the server sent the whole file instead of the range.
    Res<bool> take_result() { return std::move(*result_); }

    // One job's work.
    void step() {
        const auto slice_end = Clock::now() + WINDOW_JOB_SLICE;
        if (!response_ && !send()) return;
        for (;;) {
            auto next = http::response_body_next_chunk(*response_);
            if (!next) return finish(fail(net_tag(std::move(next).error()).with_context(ctx_download_stream(t_.final_path))));
            if (!*next) return end_of_body();
            if (!take_chunk(**next)) return;
            if (Clock::now() >= slice_end) return;
        }
    }

    // The pool failed the job without running it (it was stopped).
    void pool_failed(const IoError& e) {
        HttpError err;
        err.message = e.to_string();
        if (!response_) return finish(fail(net_tag(std::move(err)).with_context(ctx_get(t_.row.url))));
        finish(fail(net_tag(std::move(err)).with_context(ctx_download_stream(t_.final_path))));
    }

private:
    bool send() {
        const std::uint64_t size = t_.row.file.size_bytes;
        const std::uint64_t last = std::min(a_.offset + RANGE_WINDOW_BYTES, size) - 1;
        auto request = http::http_get(*run_.client, t_.row.url);
        request.header("Range", "bytes=" + std::to_string(a_.offset) + "-" + std::to_string(last));
        auto sent = http::http_send(std::move(request));
        if (!sent) {
            finish(fail(net_tag(std::move(sent).error()).with_context(ctx_get(t_.row.url))));
            return false;
        }
        // A 4xx or 5xx is an error; any other status but 206 brings the whole file.
        auto checked = http::response_error_for_status(std::move(sent).value());
        if (!checked) {
            finish(fail(ContextError(std::move(checked).error()).with_context(ctx_http_error_for(t_.row.url))));
            return false;
        }
        partial_content_ = checked->status() == 206;
        response_.emplace(std::move(checked).value());
        if (!partial_content_ && a_.offset > 0) {
            // The body is the whole file from its first byte.
            a_.file.reset();
            if (auto r = adopt_fresh(t_, a_, os::file_create(t_.partial)); !r) {
                finish(fail(std::move(r).error()));
                return false;
            }
        }
        body_start_ = a_.offset;
        return true;
    }

    bool take_chunk(const http::Chunk& chunk) {
        const std::uint64_t size = t_.row.file.size_bytes;
        if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - a_.offset) {
            finish(fail(download_size_overflow(t_.final_path)));
            return false;
        }
        const std::uint64_t new_offset = a_.offset + chunk.size();
        if (new_offset > size) {
            finish(fail(error_msg(ctx_download_stream(t_.final_path) + ": response exceeded manifest size of " +
                                  std::to_string(size) + " bytes")));
            return false;
        }
        a_.sha.update(chunk.bytes());
        auto written = a_.file ? a_.file->write_all(chunk.bytes()) : Result<void, IoError>(fail(file_not_open()));
        if (!written) {
            finish(fail(ContextError(std::move(written).error()).with_context(ctx_write(t_.final_path))));
            return false;
        }
        a_.offset = new_offset;
        report(run_, ProgressPhase::downloading, t_.row, a_.offset);
        return true;
    }

    void end_of_body() {
        if (partial_content_ && a_.offset == body_start_) {
            return finish(
                fail(error_msg(ctx_download_stream(t_.final_path) + ": connection closed before range completed")));
        }
        finish(!partial_content_);
    }

    void finish(Res<bool> result) {
        response_.reset();
        result_.emplace(std::move(result));
    }

    InstallRun& run_;
    const Target& t_;
    Attempt& a_;
    std::optional<http::Response> response_;
    bool partial_content_ = false;
    std::uint64_t body_start_ = 0;
    std::optional<Res<bool>> result_;
};

rt::Task<Res<bool>> fetch_window(InstallRun& run, const Target& t, Attempt& a) {
    Window w(run, t, a);
    auto job = [pw = &w] { pw->step(); };
    while (!w.finished()) {
        auto ran = co_await rt::spawn_blocking(job);
        if (!ran) w.pool_failed(ran.error());
    }
    co_return w.take_result();
}

// One attempt: resume or start afresh, fetch windows until the file is whole, verify it. `length`
// is the partial file's length, measured just before.
rt::Task<Res<std::uint64_t>> download_attempt(InstallRun& run, const Target& t, std::uint64_t length) {
    const std::uint64_t size = t.row.file.size_bytes;
    Attempt a;
    bool resumed = false;
    if (length > 0 && length < size) {
        auto hashed = co_await hash_file_with_progress(t.partial, t.row.file, length, *run.progress, run.total,
                                                       run.bytes_done);
        // A partial file that cannot be read back is started again from zero.
        if (hashed) {
            auto opened = co_await os::on_blocking_pool(&os::file_open_append, t.partial);
            if (!opened) {
                co_return fail(ContextError(std::move(opened).error()).with_context(ctx_open_partial(t.final_path)));
            }
            a.file = std::make_unique<os::File>(std::move(opened).value());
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

    auto flushed = co_await os::on_blocking_pool(
        [](os::File* f) -> Result<void, IoError> {
            if (!f) return fail(file_not_open());
            return f->flush();
        },
        a.file.get());
    if (!flushed) co_return fail(ContextError(std::move(flushed).error()));
    const auto digest = a.sha.finish();
    const std::string got = platform::crypto::to_hex_lower(digest);
    if (got != t.row.file.sha256) {
        co_return fail(error_msg("SHA256 mismatch for " + t.row.file.path + ": expected " + t.row.file.sha256 + " got " + got));
    }
    a.file.reset();
    co_return a.offset;
}

}  // namespace

rt::Task<Res<std::uint64_t>> download_file(InstallRun& run, const PlannedFile& row, const fs::path& final_path) {
    const fs::path partial = partial_path(final_path);
    const Target t{row, final_path, partial};

    // A complete partial download from an earlier run is put in place without a request.
    const FileCheck found = co_await check_file_digest(partial, row.file, *run.progress, run.total, run.bytes_done);
    if (found.matches) {
        if (auto r = co_await rename_with_retry(partial, final_path); !r) co_return fail(std::move(r).error());
        co_return row.file.size_bytes;
    }

    std::uint32_t without_growth = 0;
    std::uint32_t mismatches = 0;
    // Nothing touches the partial file between that check and the first attempt.
    std::uint64_t start_length = found.len_or_zero;
    for (std::uint32_t attempt = 1; attempt <= MAX_DOWNLOAD_ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            co_await rt::sleep(DOWNLOAD_RETRY_DELAY);
            start_length = co_await file_len_or_zero(partial);
        }
        auto result = co_await download_attempt(run, t, start_length);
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
