// The download task end to end against a fault server: what the page receives (throttled progress,
// then exactly one final event), when the guard is released, and which manifest is used.

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>

#include "engine_net.hpp"
#include "manifest/json_io.hpp"
#include "os/paths.hpp"
#include "updater/events.hpp"
#include "updater/task.hpp"
#include "updater/verify.hpp"

namespace dovra::engine_net {
namespace {

using manifest::Manifest;
using manifest::ManifestFile;
using testing::StartsWith;

// The exact target the manifest is served at; `manifest_requests` counts only requests that match
// it exactly.
constexpr std::string_view kManifestTarget = "/client/windows/manifest.json";
// Files are served at this prefix followed by their manifest path; `answer` strips the prefix to
// find the file.
constexpr std::string_view kFilesPrefix = "/client/windows/base/1.2.0/";

using test_support::Event;
using test_support::RecordingSink;

// Notes how many events had gone out when the task let go of it.
class NotingGuard final : public updater::TaskGuard {
public:
    NotingGuard(const RecordingSink& sink, std::size_t& events_at_release) : sink_(sink), at_release_(events_at_release) {}
    // Runs when the task destroys the guard and records how many events the sink held at that
    // moment. The tests compare this count with the final event count.
    ~NotingGuard() override { at_release_ = sink_.size(); }

private:
    // Held by reference, so the sink must outlive the guard; the fixture keeps it alive through
    // `sink_`.
    const RecordingSink& sink_;
    std::size_t& at_release_;
};

// Sentinel for a guard that was never destroyed: it can never equal a real event count, so the
// release checks fail.
constexpr std::size_t kNotReleased = std::numeric_limits<std::size_t>::max();

using test_support::manifest_json;

// An update server with one release: its manifest, and its files by manifest path. The file named
// `slow` arrives in 12 pieces 30 ms apart, so its download makes a report every 30 ms or so.
class UpdateServer {
public:
    // Manifest entries are pushed in the order of `files`, so `base.files[i]` describes
    // `files[i]`; the tests rely on this when they index the manifest.
    UpdateServer(std::vector<std::pair<std::string, Bytes>> files, std::string slow = {}, std::string missing = {})
        : files_(std::move(files)), slow_(std::move(slow)), missing_(std::move(missing)) {
        manifest_.version = "1.2.0";
        manifest_.base_version = "1.2.0";
        manifest_.patch.from_base = "none";
        for (const auto& [path, data] : files_) manifest_.base.files.push_back(entry_for(path, data));
        // The handler captures `this`, so the server must stay in place while it runs. Because
        // `server_` is declared last, it is destroyed first, before the members the handler reads.
        server_ = std::make_unique<test::FaultServer>([this](const test::ServerRequest& r, test::ServerConnection& c) {
            answer(r, c);
        });
    }

    const Manifest& manifest() const { return manifest_; }
    std::string origin() const { return server_->origin(); }
    // Request targets in the order the server recorded them.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_->requests()) out.push_back(r.target);
        return out;
    }
    std::size_t manifest_requests() const {
        const auto t = targets();
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), kManifestTarget));
    }

private:
    void answer(const test::ServerRequest& req, test::ServerConnection& c) {
        if (req.target == kManifestTarget) {
            test::respond(c, 200, manifest_json(manifest_));
            return;
        }
        // `std::min` keeps `substr` in range when a target is shorter than the prefix; a position
        // past the end would throw.
        const std::string path = req.target.substr(std::min(req.target.size(), kFilesPrefix.size()));
        const auto it = std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.first == path; });
        // The `rfind(…, 0) == 0` test is a starts-with check. A target gets 404 without the
        // prefix, for a path not in `files_`, or for the path chosen as missing.
        if (req.target.rfind(kFilesPrefix, 0) != 0 || it == files_.end() || path == missing_) {
            test::respond(c, 404, "");
            return;
        }
        const Bytes& data = it->second;
        if (path != slow_) {
            test::serve_bytes(req, c, data);
            return;
        }
        // The head announces the full length up front; the body then follows in 12 delayed slices.
        c.write(test::response_head(200, {{"Content-Length", std::to_string(data.size())}}));
        for (std::size_t i = 0; i < 12; ++i) {
            c.sleep_for(30ms);
            // Slice bounds are `size*i/12`, so consecutive slices tile the data exactly. For
            // 600000 bytes each slice is 50000; for 10 bytes the bounds are
            // 0,0,1,2,3,4,5,5,6,7,8,9,10, so some slices are empty.
            const std::size_t from = data.size() * i / 12;
            // Stops sending once a write fails.
            if (!c.write(std::span(data).subspan(from, data.size() * (i + 1) / 12 - from))) return;
        }
    }

    std::vector<std::pair<std::string, Bytes>> files_;
    std::string slow_;
    std::string missing_;
    Manifest manifest_;
    std::unique_ptr<test::FaultServer> server_;
};

class DownloadTask : public EngineNetTest {
protected:
    void SetUp() override {
        EngineNetTest::SetUp();
        root_ = dir_ / "Dovra";  // a first install: the folder does not exist yet
    }

    // Each run gets a new sink, and the guard is bound to that sink and to `events_at_release_`.
    void run_task(const std::string& origin, std::optional<Manifest> handed_over) {
        sink_ = std::make_shared<RecordingSink>();
        auto guard = std::make_unique<NotingGuard>(*sink_, events_at_release_);
        // Records every text handed to the reporter and returns it unchanged.
        updater::ReportErr report = [this](std::string text) {
            reported_.push_back(text);
            return text;
        };
        fs::path root = root_;
        updater::ServerUrls urls = updater::server_urls_for(origin);
        std::shared_ptr<updater::EventSink> app = sink_;
        // Wall time around the task; the throttle bound in the success test is derived from it.
        const auto started = std::chrono::steady_clock::now();
        run(updater::run_download_task(std::move(app), std::move(root), std::move(handed_over), std::move(guard),
                                       std::move(report), std::move(urls)));
        elapsed_ = std::chrono::steady_clock::now() - started;
    }

    // Every event but the last is a progress event; the last is the one final event.
    void expect_progress_then_one_final(const std::vector<Event>& events) {
        ASSERT_FALSE(events.empty());
        // `i + 1 < size` skips the last event; the assert above ensures the vector is not empty.
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].name, updater::EVENT_DOWNLOAD_PROGRESS) << "event " << i;
            EXPECT_THAT(events[i].payload, StartsWith("{\"phase\":\""));
        }
        EXPECT_NE(events.back().name, updater::EVENT_DOWNLOAD_PROGRESS);
        // Equality means the guard was destroyed after the last event and no event came after it.
        EXPECT_EQ(events_at_release_, events.size()) << "the guard must go after the final event";
    }

    fs::path final_of(const ManifestFile& f) const { return updater::join_manifest_path(root_, f.path); }

    fs::path root_;
    std::shared_ptr<RecordingSink> sink_;
    std::size_t events_at_release_ = kNotReleased;
    std::vector<std::string> reported_;
    std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(DownloadTask, ManifestNotFoundGivesOneErrorEventAndNoProgress) {
    // The scripted server answers the single manifest request with 404.
    test::FaultServer refusing(scripted({status_reply(404)}));

    run_task(refusing.origin(), std::nullopt);

    const auto events = sink_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, updater::EVENT_DOWNLOAD_ERROR);
    ASSERT_EQ(reported_.size(), 1u);
    EXPECT_THAT(reported_[0], StartsWith("HTTP status client error (404 Not Found) for url (" + refusing.origin() +
                                         std::string(kManifestTarget) + ")"));
    // The payload is the reported text as one JSON string.
    EXPECT_EQ(events[0].payload, "\"" + reported_[0] + "\"");
    EXPECT_EQ(events_at_release_, 1u);
    // A single request: the failed manifest fetch is not retried.
    EXPECT_EQ(refusing.request_count(), 1u);
    // A failed manifest fetch leaves the install folder uncreated.
    EXPECT_FALSE(fs::exists(root_));
}

struct SuccessCase {
    const char* name;
    bool hand_over;
    std::size_t manifest_requests;
};

// Makes gtest print the case name in failure output, in place of the struct's raw bytes.
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class DownloadTaskSuccess : public DownloadTask, public testing::WithParamInterface<SuccessCase> {};

TEST_P(DownloadTaskSuccess, ThrottledProgressThenOneCompleteEvent) {
    // Arrives as 12 slices of 50000 bytes, about 360 ms in total.
    const Bytes slow = pattern_bytes(600'000, 2);
    // 3 << 20 = 3145728 bytes, served in one go.
    const Bytes quick = pattern_bytes(3 << 20, 3);
    UpdateServer server({{"Game/Content/slow.pak", slow}, {"Game/quick.bin", quick}}, "Game/Content/slow.pak");
    std::optional<Manifest> handed_over;
    if (GetParam().hand_over) handed_over = server.manifest();

    run_task(server.origin(), std::move(handed_over));

    const auto events = sink_->events();
    expect_progress_then_one_final(events);
    EXPECT_EQ(events.back().name, updater::EVENT_DOWNLOAD_COMPLETE);
    EXPECT_EQ(events.back().payload, "null");
    EXPECT_TRUE(reported_.empty());
    // The slow file alone makes a report every 30 ms or so; at most one per 100 ms gets through.
    const std::size_t progress = events.size() - 1;
    EXPECT_GE(progress, 1u);
    // The bound allows one report more than the number of whole 100 ms periods. For example, 420
    // ms elapsed gives 4 whole periods, so at most 5 progress events.
    EXPECT_LE(progress, 1 + static_cast<std::size_t>(elapsed_ / 100ms));

    EXPECT_EQ(server.manifest_requests(), GetParam().manifest_requests);
    const auto targets = server.targets();
    // Besides the manifest requests, each of the two files is requested exactly once.
    EXPECT_EQ(targets.size(), GetParam().manifest_requests + 2);
    if (GetParam().manifest_requests) {
        // When the task fetches the manifest, that request comes before any file.
        EXPECT_EQ(targets.front(), kManifestTarget);
    }
    // Index 0 is the slow file because of the order passed to the server.
    EXPECT_EQ(read_file(final_of(server.manifest().base.files[0])), slow);
    EXPECT_EQ(read_file(final_of(server.manifest().base.files[1])), quick);
    const auto version = manifest::read_local_version(root_);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->version, "1.2.0");
}

// The name lambda gives each case its own test name, `HandedOverManifest` or `FetchedManifest`.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadTaskSuccess,
                         testing::Values(SuccessCase{"HandedOverManifest", true, 0},
                                         SuccessCase{"FetchedManifest", false, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A file the server does not have ends the install: the progress sent so far, then the error.
TEST_F(DownloadTask, InstallFailureEndsWithOneErrorEventAfterItsProgress) {
    const Bytes first = pattern_bytes(200'000, 4);
    const Bytes second = pattern_bytes(100'000, 5);
    // `second.bin` is in the manifest but the server answers it with 404.
    UpdateServer server({{"Game/first.bin", first}, {"Game/second.bin", second}}, {}, "Game/second.bin");

    // The manifest is handed over, so the task makes no manifest request.
    run_task(server.origin(), server.manifest());

    const auto events = sink_->events();
    expect_progress_then_one_final(events);
    EXPECT_EQ(events.back().name, updater::EVENT_DOWNLOAD_ERROR);
    ASSERT_EQ(reported_.size(), 1u);
    const std::string url = server.origin() + std::string(kFilesPrefix) + "Game/second.bin";
    // The reported text names the URL, then wraps the status error, which repeats the URL.
    EXPECT_EQ(reported_[0], "HTTP error for " + url + ": HTTP status client error (404 Not Found) for url (" + url + ")");
    EXPECT_EQ(events.back().payload, "\"" + reported_[0] + "\"");
    // The file finished before the failure stays in place.
    EXPECT_EQ(read_file(final_of(server.manifest().base.files[0])), first);
    EXPECT_FALSE(fs::exists(final_of(server.manifest().base.files[1])));
    // The failed file leaves neither a final file nor its partial file.
    EXPECT_FALSE(fs::exists(updater::partial_path(final_of(server.manifest().base.files[1]))));
    // No version file is written when the install fails.
    EXPECT_FALSE(fs::exists(root_ / "version.json"));
}

}  // namespace
}  // namespace dovra::engine_net
