// The install's file loop against a misbehaving file server: ranged windows, resumes, restarts,
// retries at the window and the attempt level with their pauses, digest checks, and what each
// failure leaves on disk.

#include <memory>
#include <optional>
#include <ostream>

#include "engine_net.hpp"
#include "os/paths.hpp"
#include "updater/install.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"
#include "updater/verify.hpp"

namespace dovra::engine_net {
namespace {

using manifest::ManifestFile;
using updater::DownloadProgress;
using updater::PlannedFile;
using updater::ProgressPhase;

using Data = std::shared_ptr<const Bytes>;

Data make_data(std::size_t n, std::uint64_t seed = 1) { return std::make_shared<const Bytes>(pattern_bytes(n, seed)); }

std::string range_of(std::uint64_t first, std::uint64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

std::vector<std::string> ranges_asked(const test::FaultServer& server) {
    std::vector<std::string> out;
    for (const auto& req : server.requests()) out.push_back(req.header("Range").value_or("<none>"));
    return out;
}

// Answers with correct Range semantics, or as a server that ignores Range.
Reply serve(Data data, test::RangeSupport ranges = test::RangeSupport::honour) {
    return [data = std::move(data), ranges](const test::ServerRequest& req, test::ServerConnection& c) {
        test::serve_bytes(req, c, *data, ranges);
    };
}

test::Headers partial_head(std::uint64_t first, std::uint64_t last, std::uint64_t size, std::uint64_t length) {
    return {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)},
            {"Content-Length", std::to_string(length)}};
}

// A 206 for the whole file whose body ends after `sent` bytes.
Reply cut_after(Data data, std::size_t sent, CutBy how) {
    return [data = std::move(data), sent, how](const test::ServerRequest&, test::ServerConnection& c) {
        const std::uint64_t size = data->size();
        cut_body(c, 206, partial_head(0, size - 1, size, size), std::span(*data).first(sent), how);
    };
}

class DownloadLoop : public EngineNetTest {
protected:
    void SetUp() override {
        EngineNetTest::SetUp();
        root_ = dir_ / "Dovra";
    }

    PlannedFile row(const test::FaultServer& server, std::string path, std::span<const std::byte> data) {
        return PlannedFile{server.url("/files/" + path), entry_for(std::move(path), data)};
    }

    fs::path final_of(const ManifestFile& f) const { return updater::join_manifest_path(root_, f.path); }
    fs::path partial_of(const ManifestFile& f) const { return updater::partial_path(final_of(f)); }

    Res<void> install(const std::vector<PlannedFile>& rows) {
        fs::path root = root_;
        manifest::LocalVersion version{"1.2.0", "1.2.0"};
        const updater::ProgressCallback progress = [this](DownloadProgress p) {
            if (on_progress_) on_progress_(p);
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(p));
        };
        return run(updater::install_release(std::move(root), rows, std::move(version), progress));
    }

    std::vector<DownloadProgress> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    bool version_written() const { return fs::exists(root_ / "version.json"); }

    fs::path root_;
    // Runs on the engine's thread with every report, before it is recorded.
    std::function<void(const DownloadProgress&)> on_progress_;

private:
    mutable std::mutex mutex_;
    std::vector<DownloadProgress> events_;
};

// ---- failures that end the install ---------------------------------------------------------

enum class PartialAfter { absent, empty };

struct FailureCase {
    const char* name;
    std::size_t size;
    std::function<std::vector<Reply>(Data)> replies;
    // {url}, {final}, {path}, {size}, {sha} and {got} are filled in.
    std::string text;
    bool exact;  // else a prefix
    std::size_t requests;
    std::size_t pauses;  // of 2 s each
    PartialAfter partial;
    std::optional<std::string> manifest_sha = std::nullopt;  // instead of the data's digest
    double timeout_scale = kTimeoutScale;
    std::size_t partial_before = 0;  // bytes of the file an earlier run left in the partial file
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

constexpr std::size_t kSmall = 300'000;
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<FailureCase> failure_cases() {
    return {
        // 8 requests an attempt (7 pauses), the partial never grows, the 5th attempt ends it.
        {"ServerErrorEveryTime", kSmall, [](Data) { return std::vector<Reply>{status_reply(503)}; },
         "HTTP error for {url}: HTTP status server error (503 Service Unavailable) for url ({url})", true, 40, 39,
         PartialAfter::empty},
        // Not retried: the partial file goes, also the part an earlier run left.
        {"NotFound", kSmall, [](Data) { return std::vector<Reply>{status_reply(404)}; },
         "HTTP error for {url}: HTTP status client error (404 Not Found) for url ({url})", true, 1, 0,
         PartialAfter::absent, std::nullopt, kTimeoutScale, 100'000},
        {"EmptyPartialContentEveryTime", kSmall,
         [](Data) {
             return std::vector<Reply>{[](const test::ServerRequest&, test::ServerConnection& c) {
                 c.write(test::response_head(206, partial_head(0, kSmall - 1, kSmall, 0)));
             }};
         },
         "download stream for {final}: connection closed before range completed", true, 40, 39, PartialAfter::empty},
        // Claims the range, sends more: the chunk that would pass the size is not written.
        {"BodyLongerThanManifestSize", kSmall,
         [](Data data) {
             return std::vector<Reply>{[data](const test::ServerRequest&, test::ServerConnection& c) {
                 Bytes longer = *data;
                 const Bytes extra = pattern_bytes(100'000, 7);
                 longer.insert(longer.end(), extra.begin(), extra.end());
                 c.write(test::response_head(206, partial_head(0, kSmall - 1, kSmall, longer.size())));
                 c.write(longer);
             }};
         },
         "download stream for {final}: response exceeded manifest size of {size} bytes", true, 1, 0,
         PartialAfter::absent},
        // Four attempts refused, then a fifth whose eight windows each stall after the head; 60 s
        // between body bytes becomes 300 ms.
        {"StalledBody", kSmall,
         [](Data) {
             std::vector<Reply> replies(4 * 8, status_reply(503));
             replies.push_back(head_then_stall(kSmall, 206));
             return replies;
         },
         "download stream for {final}: [net: timeout]: ", false, 40, 39, PartialAfter::empty, std::nullopt, 0.005},
        // Nothing to ask for: the empty body is verified three times against the wrong digest.
        {"EmptyFileWithWrongDigest", 0, [](Data) { return std::vector<Reply>{status_reply(500)}; },
         "SHA256 mismatch for {path}: expected {sha} got {got}", true, 0, 2, PartialAfter::absent,
         std::string(64, 'f')},
    };
}

class DownloadFailure : public DownloadLoop, public testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailure, EndsTheInstallWithItsTextAfterItsRequestsAndPauses) {
    const FailureCase& c = GetParam();
    updater::set_network_timeout_scale(c.timeout_scale);
    const Data data = make_data(c.size);
    test::FaultServer server(scripted(c.replies(data)));
    std::vector<PlannedFile> rows{row(server, "Game/Content/data.pak", *data)};
    if (c.manifest_sha) rows[0].file.sha256 = *c.manifest_sha;
    const ManifestFile file = rows[0].file;
    const fs::path final_path = final_of(file);
    const fs::path partial = partial_of(file);
    if (c.partial_before) write_file(partial, std::span(*data).first(c.partial_before));
    std::uint64_t most_on_disk = 0;
    on_progress_ = [&](const DownloadProgress&) {
        std::error_code ec;
        const auto len = fs::file_size(partial, ec);
        if (!ec) most_on_disk = std::max<std::uint64_t>(most_on_disk, len);
    };

    auto result = install(rows);

    ASSERT_FALSE(result.ok());
    const std::string expected =
        fill(c.text, {{"{url}", rows[0].url},
                      {"{final}", platform::os::path_display(final_path)},
                      {"{path}", file.path},
                      {"{size}", std::to_string(file.size_bytes)},
                      {"{sha}", file.sha256},
                      {"{got}", sha_of(*data)}});
    if (c.exact) {
        EXPECT_EQ(chain_text(result.error()), expected);
    } else {
        EXPECT_THAT(chain_text(result.error()), testing::StartsWith(expected));
    }
    EXPECT_EQ(server.request_count(), c.requests);
    for (const auto& asked : ranges_asked(server)) EXPECT_EQ(asked, range_of(c.partial_before, c.size - 1));
    EXPECT_EQ(pauses(), pauses_of(c.pauses, 2s));

    EXPECT_FALSE(fs::exists(final_path));
    expect_absent_or_verified(final_path, file);
    EXPECT_LE(most_on_disk, file.size_bytes);
    switch (c.partial) {
        case PartialAfter::absent: EXPECT_FALSE(fs::exists(partial)); break;
        case PartialAfter::empty:
            ASSERT_TRUE(fs::exists(partial));
            EXPECT_EQ(fs::file_size(partial), 0u);
            break;
    }
    EXPECT_FALSE(version_written());
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFailure, testing::ValuesIn(failure_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Each mismatch deletes the partial file before the next attempt; the third ends the install.
TEST_F(DownloadLoop, CorruptedByteEveryTimeEndsAfterThreeMismatches) {
    const Data data = make_data(kSmall);
    Bytes corrupted = *data;
    corrupted[kSmall / 2] ^= std::byte{0x01};
    const fs::path partial = updater::partial_path(updater::join_manifest_path(root_, "a.bin"));
    // Seen as each pause between attempts begins, on the engine's own thread: the file is gone by
    // then, or it was never gone between those attempts. (The hook owns what it touches: the log
    // outlives this test's locals.)
    auto gone_at_pause = std::make_shared<std::vector<bool>>();
    sleeps_.on_pause([gone_at_pause, partial](std::chrono::nanoseconds) {
        gone_at_pause->push_back(!fs::exists(partial));
    });
    test::FaultServer server(serve(std::make_shared<const Bytes>(corrupted)));
    const std::vector<PlannedFile> served{row(server, "a.bin", *data)};

    auto result = install(served);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(chain_text(result.error()),
              "SHA256 mismatch for a.bin: expected " + sha_of(*data) + " got " + sha_of(corrupted));
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(ranges_asked(server), std::vector<std::string>(3, range_of(0, kSmall - 1)));
    EXPECT_EQ(pauses(), pauses_of(2, 2s));
    EXPECT_EQ(*gone_at_pause, std::vector<bool>(2, true));
    EXPECT_FALSE(fs::exists(partial));
    expect_absent_or_verified(final_of(served[0].file), served[0].file);
    EXPECT_FALSE(version_written());
}

// Only a verified download ever replaces a game file: after three corrupted transfers the file of
// the earlier release is still in place, byte for byte.
TEST_F(DownloadLoop, UnverifiedDownloadNeverReplacesTheInstalledFile) {
    const Data data = make_data(kSmall);
    Bytes corrupted = *data;
    corrupted.back() ^= std::byte{0x80};
    test::FaultServer server(scripted({serve(std::make_shared<const Bytes>(corrupted))}));
    const std::vector<PlannedFile> rows{row(server, "Game/game.exe", *data)};
    const Bytes earlier_release = pattern_bytes(kSmall - 10, 77);
    write_file(final_of(rows[0].file), earlier_release);

    auto result = install(rows);

    ASSERT_FALSE(result.ok());
    EXPECT_THAT(chain_text(result.error()), testing::StartsWith("SHA256 mismatch for Game/game.exe: "));
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(read_file(final_of(rows[0].file)), earlier_release);
    EXPECT_FALSE(fs::exists(partial_of(rows[0].file)));
}

// ---- transfers that recover ----------------------------------------------------------------

struct CutCase {
    const char* name;
    CutBy how;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class DownloadCut : public DownloadLoop, public testing::WithParamInterface<CutCase> {};

// Bytes arrived before the failure, so the next window asks for the rest at once.
TEST_P(DownloadCut, NextWindowResumesFromTheNewOffsetWithoutAPause) {
    constexpr std::size_t kSize = 1 << 20;
    constexpr std::size_t kCut = 300'000;
    const Data data = make_data(kSize);
    test::FaultServer server(scripted({cut_after(data, kCut, GetParam().how), serve(data)}));
    const std::vector<PlannedFile> rows{row(server, "Game/big.bin", *data)};

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(ranges_asked(server), (std::vector<std::string>{range_of(0, kSize - 1), range_of(kCut, kSize - 1)}));
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(read_file(final_of(rows[0].file)), *data);
    EXPECT_FALSE(fs::exists(partial_of(rows[0].file)));
    EXPECT_TRUE(version_written());
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadCut,
                         testing::Values(CutCase{"BodyCutShort", CutBy::close}, CutCase{"ConnectionReset", CutBy::reset}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// An attempt that grew the partial file sets the count of attempts without growth back to zero;
// the install that finally gives up keeps the partial file, and the next install resumes from it.
TEST_F(DownloadLoop, AfterAFailedInstallTheNextOneResumesFromThePartialFile) {
    constexpr std::size_t kSize = 500'000;
    constexpr std::size_t kCut = 120'000;
    const Data data = make_data(kSize);
    {
        // Two attempts of 8 refusals, a third that brings bytes before its refusals, then refusals.
        std::vector<Reply> replies(16, status_reply(503));
        replies.push_back(cut_after(data, kCut, CutBy::close));
        replies.push_back(status_reply(503));
        test::FaultServer server(scripted(std::move(replies)));
        const std::vector<PlannedFile> rows{row(server, "a.bin", *data)};
        auto result = install(rows);
        ASSERT_FALSE(result.ok());
        EXPECT_THAT(chain_text(result.error()), testing::StartsWith("HTTP error for " + rows[0].url +
                                                                    ": HTTP status server error (503"));
        // Attempts 1 and 2 do not grow (count 2); attempt 3 grows (count 0); attempts 4 to 8 do
        // not (count 5). Every attempt after the cut resumes at it.
        std::vector<std::string> expected(2 * 8 + 1, range_of(0, kSize - 1));
        expected.resize(2 * 8 + 1 + 8 + 5 * 8, range_of(kCut, kSize - 1));
        EXPECT_EQ(ranges_asked(server), expected);
        EXPECT_EQ(pauses(), pauses_of(7 + 7 * (1 + 7), 2s));
        EXPECT_EQ(read_file(partial_of(rows[0].file)), Bytes(data->begin(), data->begin() + kCut));
        EXPECT_FALSE(fs::exists(final_of(rows[0].file)));
    }
    sleeps_.clear();
    test::FaultServer server(scripted({serve(data)}));
    const std::vector<PlannedFile> rows{row(server, "a.bin", *data)};

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(ranges_asked(server), std::vector<std::string>{range_of(kCut, kSize - 1)});
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(read_file(final_of(rows[0].file)), *data);
}

// Every attempt brings one more byte and then only refusals: each grows the partial file, so the
// growth limit never ends the download, and the 100th failed attempt does.
TEST_F(DownloadLoop, AttemptsThatKeepGrowingEndAfterOneHundred) {
    rt::set_sleep_scale(0.0);  // 799 pauses: only their count and length matter here
    constexpr std::size_t kSize = 1000;
    const Data data = make_data(kSize);
    test::FaultServer server([data](const test::ServerRequest& req, test::ServerConnection& c) {
        // Per attempt: one window that brings a byte, then eight that bring nothing.
        if ((req.serial - 1) % 9 != 0) {
            test::respond(c, 503, "");
            return;
        }
        const auto range = test::parse_range(req.header("Range"), kSize);
        ASSERT_EQ(range.kind, test::RangeKind::satisfiable);
        const std::uint64_t first = range.range.first;
        cut_body(c, 206, partial_head(first, kSize - 1, kSize, kSize - first),
                 std::span(*data).subspan(static_cast<std::size_t>(first), 1), CutBy::close);
    });
    const std::vector<PlannedFile> rows{row(server, "a.bin", *data)};

    auto result = install(rows);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(chain_text(result.error()),
              "download for " + platform::os::path_display(final_of(rows[0].file)) + " did not complete after 100 attempts");
    EXPECT_EQ(server.request_count(), 100u * 9);
    EXPECT_EQ(pauses(), pauses_of(100 * 7 + 99, 2s));
    // The partial file stays for the next install to resume.
    EXPECT_EQ(read_file(partial_of(rows[0].file)), Bytes(data->begin(), data->begin() + 100));
    EXPECT_FALSE(fs::exists(final_of(rows[0].file)));
    EXPECT_FALSE(version_written());
}

// A server without range support answers 200 with the whole file: the resumed partial file is
// emptied and the body written from its first byte, then verified at once.
TEST_F(DownloadLoop, ServerIgnoringRangeRestartsTheFileFromZero) {
    // Longer than the client's chunks, so the first chunk of the restart counts less than it.
    constexpr std::size_t kSize = 8 << 20;
    constexpr std::size_t kPartial = 5 << 20;
    const Data data = make_data(kSize);
    test::FaultServer server(scripted({serve(data, test::RangeSupport::ignore)}));
    const std::vector<PlannedFile> rows{row(server, "a.bin", *data)};
    // Not a prefix of the file: kept, it would spoil the digest.
    write_file(partial_of(rows[0].file), pattern_bytes(kPartial, 99));

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(ranges_asked(server), std::vector<std::string>{range_of(kPartial, kSize - 1)});
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(read_file(final_of(rows[0].file)), *data);
    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front().phase, ProgressPhase::verifying);
    EXPECT_EQ(ev.front().bytes_done, kPartial);
    // Counting restarts from zero with the first chunk of the whole body.
    auto first_download = std::find_if(ev.begin(), ev.end(), [](const auto& p) { return p.phase == ProgressPhase::downloading; });
    ASSERT_NE(first_download, ev.end());
    EXPECT_LT(first_download->bytes_done, kPartial);
    EXPECT_EQ(ev.back().bytes_done, kSize);
}

// Only 4xx and 5xx are status errors; any other status but 206 brings the whole file, as a 200 does.
class DownloadOtherStatus : public DownloadLoop, public testing::WithParamInterface<int> {};

TEST_P(DownloadOtherStatus, BodyIsTheWholeFileFromZero) {
    constexpr std::size_t kSize = 300'000;
    const Data data = make_data(kSize);
    const int status = GetParam();
    test::FaultServer server(scripted({[data, status](const test::ServerRequest&, test::ServerConnection& c) {
        test::respond(c, status, text_of(*data));
    }}));
    const std::vector<PlannedFile> rows{row(server, "a.bin", *data)};
    write_file(partial_of(rows[0].file), std::span(*data).first(100'000));

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(ranges_asked(server), std::vector<std::string>{range_of(100'000, kSize - 1)});
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(read_file(final_of(rows[0].file)), *data);
    EXPECT_FALSE(fs::exists(partial_of(rows[0].file)));
    EXPECT_TRUE(version_written());
}

INSTANTIATE_TEST_SUITE_P(Statuses, DownloadOtherStatus, testing::Values(600, 299, 399),
                         [](const auto& param_info) { return "Status" + std::to_string(param_info.param); });

TEST_F(DownloadLoop, HundredMebibyteFileAsksFourWindows) {
    constexpr std::size_t kSize = 104'857'600;
    const Data data = make_data(kSize);
    test::FaultServer server(scripted({serve(data)}));
    const std::vector<PlannedFile> rows{row(server, "Game/Content/huge.pak", *data)};

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(ranges_asked(server), (std::vector<std::string>{"bytes=0-33554431", "bytes=33554432-67108863",
                                                              "bytes=67108864-100663295", "bytes=100663296-104857599"}));
    EXPECT_TRUE(pauses().empty());
    // One client for the run: every window on the same connection.
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(sha_of(read_file(final_of(rows[0].file))), rows[0].file.sha256);
    EXPECT_FALSE(fs::exists(partial_of(rows[0].file)));
}

// A partial file of an earlier run is hashed (one report per 32 MiB and one at its end) and the
// first request starts at its length.
TEST_F(DownloadLoop, PartialFileOfAnEarlierRunIsHashedThenResumed) {
    constexpr std::size_t kSize = 41'000'000;
    constexpr std::size_t kPartial = 40'000'000;
    const Data data = make_data(kSize);
    test::FaultServer server(scripted({serve(data)}));
    const std::vector<PlannedFile> rows{row(server, "a.bin", *data)};
    write_file(partial_of(rows[0].file), std::span(*data).first(kPartial));

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(ranges_asked(server), std::vector<std::string>{range_of(kPartial, kSize - 1)});
    const auto ev = events();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[0].phase, ProgressPhase::verifying);
    EXPECT_EQ(ev[0].bytes_done, 33'554'432u);
    EXPECT_EQ(ev[1].phase, ProgressPhase::verifying);
    EXPECT_EQ(ev[1].bytes_done, kPartial);
    for (std::size_t i = 2; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].phase, ProgressPhase::downloading);
        EXPECT_GT(ev[i].bytes_done, kPartial);
        EXPECT_EQ(ev[i].bytes_total, kSize);
        EXPECT_EQ(ev[i].file, "a.bin");
    }
    EXPECT_EQ(read_file(final_of(rows[0].file)), *data);
}

// Where the first request starts, by what an earlier run left in the partial file.
struct PartialCase {
    const char* name;
    std::optional<Bytes> (*partial)(const Bytes& data);
    std::vector<std::string> ranges;
    std::size_t verifying;  // reports before the first request
    std::size_t pauses;     // of 2 s each
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kFile = 400'000;
constexpr std::size_t kPrefix = 150'000;

Bytes garbage(std::size_t n) { return pattern_bytes(n, 42); }

class PartialStart : public DownloadLoop, public testing::WithParamInterface<PartialCase> {};

TEST_P(PartialStart, FirstRangeAndVerifyingReports) {
    const PartialCase& c = GetParam();
    const Data data = make_data(kFile);
    test::FaultServer server(scripted({serve(data)}));
    const std::vector<PlannedFile> rows{row(server, "a.bin", *data)};
    if (auto partial = c.partial(*data)) write_file(partial_of(rows[0].file), *partial);

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(ranges_asked(server), c.ranges);
    EXPECT_EQ(pauses(), pauses_of(c.pauses, 2s));
    const auto ev = events();
    const auto first_download =
        std::find_if(ev.begin(), ev.end(), [](const auto& p) { return p.phase == ProgressPhase::downloading; });
    EXPECT_EQ(static_cast<std::size_t>(first_download - ev.begin()), c.verifying);
    EXPECT_EQ(read_file(final_of(rows[0].file)), *data);
    EXPECT_FALSE(fs::exists(partial_of(rows[0].file)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialStart,
    testing::Values(
        PartialCase{"None", [](const Bytes&) -> std::optional<Bytes> { return std::nullopt; },
                    {range_of(0, kFile - 1)}, 0, 0},
        PartialCase{"Empty", [](const Bytes&) -> std::optional<Bytes> { return Bytes{}; }, {range_of(0, kFile - 1)}, 0, 0},
        PartialCase{"PrefixOfTheFile",
                    [](const Bytes& d) -> std::optional<Bytes> { return Bytes(d.begin(), d.begin() + kPrefix); },
                    {range_of(kPrefix, kFile - 1)}, 1, 0},
        // Full length but wrong: hashed once as a candidate, then truncated without a second hash.
        PartialCase{"FullLengthWrongContent", [](const Bytes&) -> std::optional<Bytes> { return garbage(kFile); },
                    {range_of(0, kFile - 1)}, 1, 0},
        PartialCase{"LongerThanTheFile", [](const Bytes&) -> std::optional<Bytes> { return garbage(kFile + 1); },
                    {range_of(0, kFile - 1)}, 0, 0},
        // Another release's partial file is resumed, fails the digest, and the file starts over.
        PartialCase{"PrefixOfAnotherFile", [](const Bytes&) -> std::optional<Bytes> { return garbage(kPrefix); },
                    {range_of(kPrefix, kFile - 1), range_of(0, kFile - 1)}, 1, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The read timeout bounds each wait for body bytes, not the whole transfer.
TEST_F(DownloadLoop, SlowButSteadyBodyIsNotCutByTheReadTimeout) {
    // Each wait is a twelfth of the read timeout, a margin a loaded machine does not use up.
    updater::set_network_timeout_scale(1.0 / 60);  // 60 s -> 1 s
    constexpr std::size_t kSize = 120'000;
    const Data data = make_data(kSize);
    test::FaultServer server([&](const test::ServerRequest&, test::ServerConnection& c) {
        c.write(test::response_head(206, partial_head(0, kSize - 1, kSize, kSize)));
        const std::size_t pieces = 20;
        for (std::size_t i = 0; i < pieces; ++i) {
            c.sleep_for(80ms);
            const std::size_t from = kSize * i / pieces;
            if (!c.write(std::span(*data).subspan(from, kSize * (i + 1) / pieces - from))) return;
        }
    });
    const std::vector<PlannedFile> rows{row(server, "a.bin", *data)};
    const auto started = std::chrono::steady_clock::now();

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(pauses().empty());
    // Longer than one read timeout in all, so a limit on the whole request would have cut it.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(read_file(final_of(rows[0].file)), *data);
}

// ---- files that need no request ------------------------------------------------------------

TEST_F(DownloadLoop, CompletePartialWithTheRightDigestIsRenamedWithoutARequest) {
    const Data data = make_data(kSmall);
    test::FaultServer server(scripted({status_reply(500)}));
    const std::vector<PlannedFile> rows{row(server, "Game/a.bin", *data)};
    write_file(partial_of(rows[0].file), *data);

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(read_file(final_of(rows[0].file)), *data);
    EXPECT_FALSE(fs::exists(partial_of(rows[0].file)));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].phase, ProgressPhase::verifying);
    EXPECT_EQ(ev[0].bytes_done, kSmall);
    EXPECT_TRUE(version_written());
}

TEST_F(DownloadLoop, FinalFileThatMatchesIsKeptWithoutARequest) {
    const Data data = make_data(kSmall);
    test::FaultServer server(scripted({status_reply(500)}));
    const std::vector<PlannedFile> rows{row(server, "Game/a.bin", *data)};
    write_file(final_of(rows[0].file), *data);
    // A leftover partial file of the same file is none of this install's business.
    const Bytes leftover = pattern_bytes(1000, 5);
    write_file(partial_of(rows[0].file), leftover);

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(read_file(final_of(rows[0].file)), *data);
    EXPECT_EQ(read_file(partial_of(rows[0].file)), leftover);
    for (const auto& p : events()) EXPECT_EQ(p.phase, ProgressPhase::verifying);
    EXPECT_TRUE(version_written());
}

TEST_F(DownloadLoop, EmptyFileIsPutInPlaceWithoutARequest) {
    test::FaultServer server(scripted({status_reply(500)}));
    const std::vector<PlannedFile> rows{row(server, "Game/empty.cfg", {})};
    ASSERT_EQ(rows[0].file.sha256, kEmptyDigest);

    auto result = install(rows);

    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(server.request_count(), 0u);
    ASSERT_TRUE(fs::is_regular_file(final_of(rows[0].file)));
    EXPECT_EQ(fs::file_size(final_of(rows[0].file)), 0u);
    EXPECT_FALSE(fs::exists(partial_of(rows[0].file)));
    EXPECT_TRUE(pauses().empty());
}


// ---- what one file costs in trips to the blocking pool ---------------------------------------

// Per run: the two plan checks, the free-space measure, the install root and the version file.
constexpr std::uint64_t kJobsPerRun = 12;
// Per file that fits in one request: its writes, hash, flush, digest check and rename, with the
// next row's walk up to its opening in the same job (the first row's walk is a job of its own).
constexpr std::uint64_t kJobsPerSmallFile = 1;
// Per file already in place: its digest check.
constexpr std::uint64_t kJobsPerIntactFile = 1;

struct JobCase {
    const char* name;
    std::size_t files;
    std::size_t size;
};

void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

class PoolJobs : public DownloadLoop, public testing::WithParamInterface<JobCase> {
protected:
    std::uint64_t jobs_of(const std::vector<PlannedFile>& rows) {
        const std::uint64_t before = runtime_.blocking_jobs_posted();
        auto result = install(rows);
        EXPECT_TRUE(result.ok()) << chain_text(result.error());
        return runtime_.blocking_jobs_posted() - before;
    }
};

TEST_P(PoolJobs, SmallFilesCostAFixedNumberOfJobsEach) {
    const JobCase& c = GetParam();
    std::vector<Data> data;
    for (std::size_t i = 0; i < c.files; ++i) data.push_back(make_data(c.size, i + 1));
    test::FaultServer server([&](const test::ServerRequest& req, test::ServerConnection& conn) {
        const std::size_t i = std::stoul(req.target.substr(req.target.rfind('/') + 2));
        test::serve_bytes(req, conn, *data[i]);
    });
    std::vector<PlannedFile> rows;
    for (std::size_t i = 0; i < c.files; ++i) {
        rows.push_back(row(server, "Game/Content/f" + std::to_string(i), *data[i]));
    }

    EXPECT_LE(jobs_of(rows), kJobsPerRun + 1 + c.files * kJobsPerSmallFile) << "a fresh install";
    EXPECT_EQ(server.request_count(), c.size == 0 ? 0u : c.files);
    for (std::size_t i = 0; i < c.files; ++i) EXPECT_EQ(read_file(final_of(rows[i].file)), *data[i]);
    EXPECT_LE(jobs_of(rows), kJobsPerRun + c.files * kJobsPerIntactFile) << "a re-run that only verifies";
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolJobs,
                         testing::Values(JobCase{"OneFile", 1, 64 * 1024}, JobCase{"ManyFiles", 40, 64 * 1024},
                                         JobCase{"EmptyFiles", 5, 0}, JobCase{"SeveralChunksEach", 3, 1'500'000}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dovra::engine_net
