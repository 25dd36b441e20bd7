#include "updater/download.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "crypto/sha256.hpp"
#include "os/async_file.hpp"
#include "os/files.hpp"
#include "os/interference.hpp"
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

// Cost of one file: a trip to the blocking pool and back costs more than the disk work of a small
// file, so everything a file needs from the disk between two network waits runs as one job: the
// checks and the opening before its first request, and the writes and hashing of each batch of
// received bytes, with the flush, the digest check and the rename after the last one. A file that
// fits in one request thus costs two jobs whatever its size. The steps, their order, their events
// and their errors are those of a step-by-step walk; only pauses (retries) leave a job early, and
// the walk goes on from there in the task.

namespace {

// Received bytes are handed to the disk in batches of at least this much (or at the end of a
// body): bounded memory, few trips to the pool.
constexpr std::size_t WRITE_BATCH_BYTES = 2 * 1024 * 1024;

// One attempt's open partial file, the digest of every byte in it, and its length. The file is on
// the heap so that it stays where a blocking job sees it. Only ever touched by one job or by the
// task while no job runs.
struct Attempt {
    std::unique_ptr<os::File> file;
    Sha256State sha;
    std::uint64_t offset = 0;
};

struct NextFile;

struct Target {
    const PlannedFile& row;
    const fs::path& final_path;
    const fs::path& partial;
    // The row after this one, walked up to its first request by the job that puts this file in
    // place (none for the last row).
    NextFile* next = nullptr;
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

// How an attempt ended, and the first try of the rename that follows a successful one.
struct AttemptEnd {
    Res<std::uint64_t> result;
    std::optional<Result<void, IoError>> renamed;
};

// ---- disk steps, on the blocking pool --------------------------------------------------------

// Opens the attempt's partial file: resumed from its hash when it is shorter than the file, else
// emptied. `length` is the partial file's length, measured just before.
Res<void> open_attempt(const InstallRun& run, const Target& t, std::uint64_t length, Attempt& a) {
    const std::uint64_t size = t.row.file.size_bytes;
    if (length > 0 && length < size) {
        auto hashed = hash_file_with_progress_here(t.partial, t.row.file, length, *run.progress, run.total, run.bytes_done);
        // A partial file that cannot be read back is started again from zero.
        if (hashed) {
            auto opened = os::file_open_append(t.partial);
            if (!opened) return fail(ContextError(std::move(opened).error()).with_context(ctx_open_partial(t.final_path)));
            a.file = std::make_unique<os::File>(std::move(opened).value());
            a.sha = std::move(hashed->state);
            a.offset = hashed->hashed;
            return {};
        }
    }
    a.file.reset();
    return adopt_fresh(t, a, os::file_create(t.partial));
}

// The end of an attempt whose bytes are all in: flush, digest check, close; then the rename's
// first try.
AttemptEnd finish_attempt(const Target& t, Attempt& a) {
    auto flushed = a.file ? a.file->flush() : Result<void, IoError>(fail(file_not_open()));
    if (!flushed) return AttemptEnd{fail(ContextError(std::move(flushed).error())), std::nullopt};
    const auto digest = a.sha.finish();
    const std::string got = platform::crypto::to_hex_lower(digest);
    if (got != t.row.file.sha256) {
        return AttemptEnd{fail(error_msg("SHA256 mismatch for " + t.row.file.path + ": expected " + t.row.file.sha256 +
                                         " got " + got)),
                          std::nullopt};
    }
    a.file.reset();
    return AttemptEnd{a.offset, os::file_rename(t.partial, t.final_path)};
}

// An attempt from its opening: it may end there already (the open failed, or nothing is missing).
std::optional<AttemptEnd> start_attempt(const InstallRun& run, const Target& t, std::uint64_t length, Attempt& a) {
    if (auto opened = open_attempt(run, t, length, a); !opened) {
        a.file.reset();
        return AttemptEnd{fail(std::move(opened).error()), std::nullopt};
    }
    if (a.offset >= t.row.file.size_bytes) return finish_attempt(t, a);
    return std::nullopt;
}

// What the walk over one file did before its first request.
struct Prepared {
    enum class Kind {
        matched,         // the final file is right: nothing else happens to it
        placed,          // a complete partial file was renamed into place
        dir_refused,     // the folder's first attempt failed with error 161: retried in the task
        rename_refused,  // a complete partial file's first rename was refused for a moment
        attempting,      // attempt 1 is open (or already ended)
        failed,
    };
    Kind kind = Kind::failed;
    std::optional<ContextError> error;
    std::optional<Result<void, IoError>> first_try;  // dir_refused, rename_refused
    std::uint64_t start_length = 0;                  // attempting
    std::optional<AttemptEnd> ended;                 // attempting
};

// Where the walk starts: from the top, or after a folder made in the task.
enum class From { top, after_folder };

Prepared prepared_failure(ContextError e) {
    Prepared p;
    p.kind = Prepared::Kind::failed;
    p.error = std::move(e);
    return p;
}

Prepared prepare(const InstallRun& run, const Target& t, Attempt& a, From from) {
    Prepared p;
    bool folder_seen = false;  // the walk before the folder found it whole: nothing to make
    if (from == From::top) {
        if (check_file_digest_here(t.final_path, t.row.file, *run.progress, run.total, run.bytes_done).matches) {
            p.kind = Prepared::Kind::matched;
            return p;
        }
        // Also before the folder is made: creating it through a link made during the run would
        // already put folders outside the root.
        auto folder = check_no_link_in_folder_of(run.root, t.final_path);
        if (!folder) return prepared_failure(std::move(folder).error());
        folder_seen = *folder;
        auto parent = folder_seen ? std::nullopt : os::path_parent(t.final_path);
        if (parent) {
            auto made = create_dir_all_first_attempt(*parent);
            if (!made) {
                if (os::io_error_is_bad_pathname(made.error())) {
                    p.kind = Prepared::Kind::dir_refused;
                    p.first_try = std::move(made);
                    return p;
                }
                return prepared_failure(ContextError(std::move(made).error()).with_context(ctx_create_directory(*parent)));
            }
        }
    }
    bool partial_missing = false;
    if (auto r = check_no_link_in_paths(run.root, t.final_path, t.partial, &partial_missing, folder_seen); !r) {
        return prepared_failure(std::move(r).error());
    }

    // A complete partial download from an earlier run is put in place without a request. (A
    // partial file the walk found missing has nothing to check.)
    const FileCheck found = partial_missing ? FileCheck{}
                                            : check_file_digest_here(t.partial, t.row.file, *run.progress, run.total,
                                                                     run.bytes_done);
    if (found.matches) {
        auto renamed = os::file_rename(t.partial, t.final_path);
        p.kind = renamed ? Prepared::Kind::placed : Prepared::Kind::rename_refused;
        p.first_try = std::move(renamed);
        return p;
    }
    // Nothing touches the partial file between that check and the first attempt.
    p.kind = Prepared::Kind::attempting;
    p.start_length = found.len_or_zero;
    p.ended = start_attempt(run, t, p.start_length, a);
    return p;
}

// One row of the plan with everything its walk needs, kept in one place while the file before it
// is still being written, so that the job that ends that file can go on with this one's walk: the
// same steps in the same order, one trip to the pool fewer per file.
struct NextFile {
    NextFile(const InstallRun& run, const PlannedFile& r)
        : row(r), final_path(join_manifest_path(run.root, r.file.path)), partial(partial_path(final_path)) {}
    NextFile(const NextFile&) = delete;
    NextFile& operator=(const NextFile&) = delete;

    const PlannedFile& row;
    const fs::path final_path;
    const fs::path partial;
    Target t{row, final_path, partial};
    Attempt a;
    std::optional<Prepared> prepared;  // set when the walk already ran
};

// ---- one ranged request ----------------------------------------------------------------------

// The received chunks of a window not yet on disk, and what the disk job found.
struct Batch {
    std::vector<http::Chunk> chunks;
    std::size_t bytes = 0;
    bool end_of_body = false;
};

// How a window ended: its result (success: whether the server sent the whole file), and, when the
// attempt ended with it, how the attempt ended.
struct WindowEnd {
    std::optional<Res<bool>> result;  // none: the window goes on
    std::optional<AttemptEnd> attempt;
};

class Window {
public:
    Window(const InstallRun& run, const Target& t, Attempt& a, bool partial_content)
        : run_(run), t_(t), a_(a), partial_content_(partial_content), body_start_(a.offset) {}

    // One disk job: the batch's chunks in order (checked, hashed, written, reported), then at the
    // end of the body the window's result and, when the file is whole, the end of the attempt.
    WindowEnd write(Batch& batch) {
        WindowEnd out;
        for (const auto& chunk : batch.chunks) {
            if (auto r = take_chunk(chunk); !r) {
                out.result = fail(std::move(r).error());
                return out;
            }
        }
        batch.bytes = 0;  // the chunks stay for the task to give their storage back
        if (!batch.end_of_body) return out;
        if (partial_content_ && a_.offset == body_start_) {
            out.result = fail(error_msg(ctx_download_stream(t_.final_path) + ": connection closed before range completed"));
            return out;
        }
        out.result = !partial_content_;
        if (!partial_content_ || a_.offset >= t_.row.file.size_bytes) {
            out.attempt = finish_attempt(t_, a_);
            walk_next_if_placed(*out.attempt);
        }
        return out;
    }

private:
    // This file is whole and in place: nothing of it is left for the task to do but to return, so
    // the next row's walk follows right here, seeing the bytes done as its own walk would.
    void walk_next_if_placed(const AttemptEnd& end) {
        if (!t_.next || !end.result || !end.renamed || !*end.renamed) return;
        InstallRun after = run_;
        after.bytes_done += *end.result;
        t_.next->prepared = prepare(after, t_.next->t, t_.next->a, From::top);
    }

    Res<void> take_chunk(const http::Chunk& chunk) {
        const std::uint64_t size = t_.row.file.size_bytes;
        if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - a_.offset) {
            return fail(download_size_overflow(t_.final_path));
        }
        const std::uint64_t new_offset = a_.offset + chunk.size();
        if (new_offset > size) {
            return fail(error_msg(ctx_download_stream(t_.final_path) + ": response exceeded manifest size of " +
                                  std::to_string(size) + " bytes"));
        }
        a_.sha.update(chunk.bytes());
        auto written = a_.file ? a_.file->write_all(chunk.bytes()) : Result<void, IoError>(fail(file_not_open()));
        if (!written) return fail(ContextError(std::move(written).error()).with_context(ctx_write(t_.final_path)));
        a_.offset = new_offset;
        report(run_, ProgressPhase::downloading, t_.row, a_.offset);
        return {};
    }

    const InstallRun& run_;
    const Target& t_;
    Attempt& a_;
    bool partial_content_;
    std::uint64_t body_start_;
};

// A failed disk job: the pool stopped. As a step-by-step walk would have found at its next write.
WindowEnd pool_failed(const Target& t, const IoError& e) {
    WindowEnd out;
    out.result = fail(ContextError(e).with_context(ctx_write(t.final_path)));
    return out;
}

rt::Task<WindowEnd> write_batch(Window& w, const Target& t, Batch& batch) {
    auto job = [pw = &w, pb = &batch] { return pw->write(*pb); };
    auto ran = co_await rt::spawn_blocking(job);
    if (!ran) co_return pool_failed(t, ran.error());
    co_return std::move(ran).value();
}

// The end of the write in flight; the handle is empty again after it.
rt::Task<WindowEnd> settle_write(rt::TaskHandle<WindowEnd>& in_flight) {
    WindowEnd written = co_await rt::await_task(in_flight);
    in_flight = rt::TaskHandle<WindowEnd>();
    co_return written;
}

rt::Task<WindowEnd> fetch_window(InstallRun& run, const Target& t, Attempt& a) {
    const std::uint64_t size = t.row.file.size_bytes;
    const std::uint64_t last = std::min(a.offset + RANGE_WINDOW_BYTES, size) - 1;
    auto request = http::http_get(*run.client, t.row.url);
    request.header("Range", "bytes=" + std::to_string(a.offset) + "-" + std::to_string(last));
    auto sent = co_await http::http_send(std::move(request));
    WindowEnd out;
    if (!sent) {
        out.result = fail(net_tag(std::move(sent).error()).with_context(ctx_get(t.row.url)));
        co_return out;
    }
    // A 4xx or 5xx is an error; any other status but 206 brings the whole file.
    auto checked = http::response_error_for_status(std::move(sent).value());
    if (!checked) {
        out.result = fail(ContextError(std::move(checked).error()).with_context(ctx_http_error_for(t.row.url)));
        co_return out;
    }
    http::Response response = std::move(checked).value();
    const bool partial_content = response.status() == 206;
    if (!partial_content && a.offset > 0) {
        // The body is the whole file from its first byte.
        a.file.reset();
        auto created = co_await os::on_blocking_pool(&os::file_create, t.partial);
        if (auto r = adopt_fresh(t, a, std::move(created)); !r) {
            out.result = fail(std::move(r).error());
            co_return out;
        }
    }

    // While one batch is written and hashed on the pool, the next one is received: the disk and the
    // network take turns no more. At most one write is in flight, and it always ends before this
    // returns (it works on `w` and `writing`).
    Window w(run, t, a, partial_content);
    Batch batch;
    Batch writing;
    rt::TaskHandle<WindowEnd> in_flight;
    for (;;) {
        auto next = co_await http::response_body_next_chunk(response);
        if (!next) {
            // What arrived before the failure goes to the disk first, as it would have.
            auto stream_error = net_tag(std::move(next).error()).with_context(ctx_download_stream(t.final_path));
            if (in_flight.valid()) {
                auto written = co_await settle_write(in_flight);
                if (written.result) co_return written;
            }
            if (!batch.chunks.empty()) {
                auto written = co_await write_batch(w, t, batch);
                if (written.result) co_return written;
            }
            out.result = fail(std::move(stream_error));
            co_return out;
        }
        if (!*next) {
            batch.end_of_body = true;
        } else {
            batch.bytes += (*next)->size();
            batch.chunks.push_back(std::move(**next));
            if (batch.bytes < WRITE_BATCH_BYTES) continue;
        }
        if (in_flight.valid()) {
            auto written = co_await settle_write(in_flight);
            if (written.result) co_return written;
            for (auto& chunk : writing.chunks) http::response_body_give_back(response, std::move(chunk));
            writing.chunks.clear();
        }
        if (batch.end_of_body) {
            // The last batch ends the window: its result is always set.
            auto written = co_await write_batch(w, t, batch);
            co_return written;
        }
        std::swap(writing, batch);
        in_flight = rt::spawn_task(write_batch(w, t, writing));
    }
}

// The window loop of one open attempt, then its end.
rt::Task<AttemptEnd> run_windows(InstallRun& run, const Target& t, Attempt& a) {
    std::uint32_t stalls = 0;
    for (;;) {
        const std::uint64_t window_start = a.offset;
        WindowEnd window = co_await fetch_window(run, t, a);
        Res<bool> result = std::move(*window.result);
        if (result) {
            stalls = 0;
            if (window.attempt) co_return std::move(*window.attempt);
            continue;  // offset < size: the next range
        }
        if (!is_retryable(chain_text(result.error()))) co_return AttemptEnd{fail(std::move(result).error()), std::nullopt};
        if (a.offset > window_start) {
            stalls = 0;
            continue;
        }
        if (++stalls > MAX_STALLED_WINDOW_RETRIES) co_return AttemptEnd{fail(std::move(result).error()), std::nullopt};
        co_await rt::sleep(DOWNLOAD_RETRY_DELAY);
    }
}

// Attempts 2 and on: the partial file's length and the opening, in one job.
struct Reopened {
    std::uint64_t start_length = 0;
    std::optional<AttemptEnd> ended;
};

rt::Task<Reopened> reopen(const InstallRun& run, const Target& t, Attempt& a) {
    auto job = [&run, &t, &a] {
        Reopened r;
        auto meta = os::file_metadata(t.partial);
        r.start_length = meta ? meta->len : 0;
        r.ended = start_attempt(run, t, r.start_length, a);
        return r;
    };
    auto ran = co_await rt::spawn_blocking(job);
    if (ran) co_return std::move(ran).value();
    // The pool stopped: the length reads as 0, and the fresh start fails as its own job would.
    Reopened failed;
    failed.ended = AttemptEnd{fail(ContextError(ran.error()).with_context(ctx_create_file(t.final_path))), std::nullopt};
    co_return failed;
}

// The attempts at one file after its walk opened attempt 1; gives the finished file's length.
rt::Task<Res<std::uint64_t>> download_file(InstallRun& run, const Target& t, Attempt& a, Prepared& prepared) {
    std::uint32_t without_growth = 0;
    std::uint32_t mismatches = 0;
    std::uint64_t start_length = prepared.start_length;
    std::optional<AttemptEnd> ended = std::move(prepared.ended);
    for (std::uint32_t attempt = 1; attempt <= MAX_DOWNLOAD_ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            co_await rt::sleep(DOWNLOAD_RETRY_DELAY);
            a = Attempt();
            Reopened reopened = co_await reopen(run, t, a);
            start_length = reopened.start_length;
            ended = std::move(reopened.ended);
        }
        if (!ended) ended = co_await run_windows(run, t, a);
        AttemptEnd end = std::move(*ended);
        ended.reset();
        a.file.reset();  // closed before the partial file is deleted, measured or renamed
        if (end.result) {
            auto renamed = co_await rename_after(std::move(*end.renamed), t.partial, t.final_path);
            if (!renamed) co_return fail(std::move(renamed).error());
            co_return *end.result;
        }
        const std::string text = chain_text(end.result.error());
        if (!is_retryable(text)) {
            (void)co_await os::async_remove(t.partial);
            co_return fail(std::move(end.result).error());
        }
        if (text.find("SHA256 mismatch") != std::string::npos) {
            (void)co_await os::async_remove(t.partial);
            if (++mismatches >= MAX_DIGEST_MISMATCHES) co_return fail(std::move(end.result).error());
            continue;
        }
        if (co_await file_len_or_zero(t.partial) > start_length) {
            without_growth = 0;
        } else if (++without_growth >= MAX_ATTEMPTS_WITHOUT_GROWTH) {
            co_return fail(std::move(end.result).error());
        }
    }
    co_return fail(error_msg("download for " + os::path_display(t.final_path) + " did not complete after " +
                             std::to_string(MAX_DOWNLOAD_ATTEMPTS) + " attempts"));
}

rt::Task<Prepared> prepare_on_pool(const InstallRun& run, const Target& t, Attempt& a, From from) {
    auto job = [&run, &t, &a, from] { return prepare(run, t, a, from); };
    auto ran = co_await rt::spawn_blocking(job);
    if (ran) co_return std::move(ran).value();
    // The pool stopped: the digest check reads as no match, and the link check that follows fails.
    co_return prepared_failure(ContextError(ran.error()).with_context(std::string(CTX_INSPECT_INSTALL_TREE)));
}

// One row: verified, or downloaded and put in place; gives the bytes it adds to bytes done.
// Its walk may already have run in the job that ended the row before.
rt::Task<Res<std::uint64_t>> install_file(InstallRun& run, NextFile& file) {
    const PlannedFile& row = file.row;
    const fs::path& final_path = file.final_path;
    const fs::path& partial = file.partial;
    const Target& t = file.t;
    Attempt& a = file.a;
    Prepared prepared;
    if (file.prepared) {
        prepared = std::move(*file.prepared);
        file.prepared.reset();
    } else {
        prepared = co_await prepare_on_pool(run, t, a, From::top);
    }
    if (prepared.kind == Prepared::Kind::dir_refused) {
        const fs::path parent = *os::path_parent(final_path);
        auto made = co_await create_dir_all_after(std::move(*prepared.first_try), parent);
        if (!made) co_return fail(ContextError(std::move(made).error()).with_context(ctx_create_directory(parent)));
        prepared = co_await prepare_on_pool(run, t, a, From::after_folder);
    }
    switch (prepared.kind) {
        case Prepared::Kind::matched: co_return row.file.size_bytes;
        case Prepared::Kind::placed: co_return row.file.size_bytes;
        case Prepared::Kind::rename_refused: {
            auto renamed = co_await rename_after(std::move(*prepared.first_try), partial, final_path);
            if (!renamed) co_return fail(std::move(renamed).error());
            co_return row.file.size_bytes;
        }
        case Prepared::Kind::failed: co_return fail(std::move(*prepared.error));
        case Prepared::Kind::attempting: break;
        case Prepared::Kind::dir_refused: panic("a folder refused twice in one walk");
    }
    co_return co_await download_file(run, t, a, prepared);
}

}  // namespace

rt::Task<Res<void>> download_files(InstallRun& run, const std::vector<PlannedFile>& rows) {
    if (rows.empty()) co_return Res<void>{};
    auto file = std::make_unique<NextFile>(run, rows.front());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto next = i + 1 < rows.size() ? std::make_unique<NextFile>(run, rows[i + 1]) : nullptr;
        file->t.next = next.get();
        auto done = co_await install_file(run, *file);
        if (!done) co_return fail(std::move(done).error());
        run.bytes_done += *done;
        file = std::move(next);
    }
    co_return Res<void>{};
}

}  // namespace dovra::updater
