// The manifest fetch against a misbehaving update server: which failures get another attempt, how
// long the pauses between them are, and where the body limit cuts in.

#include <memory>
#include <optional>
#include <ostream>

#include "engine_net.hpp"
#include "manifest/rules.hpp"
#include "updater/fetch.hpp"
#include "updater/manifest_body.hpp"

namespace dovra::engine_net {
namespace {

using manifest::Manifest;
using manifest::ManifestFile;
using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view kManifestPath = "/client/windows/manifest.json";
const std::string kLimitError = "Failed to parse manifest.json: manifest body exceeds 16777216 byte limit";

std::string digest_text(char c) { return std::string(64, c); }

Manifest sample_manifest() {
    Manifest m;
    m.version = "1.2.0";
    m.base_version = "1.2.0";
    m.base.files = {ManifestFile{"Game/Content/a.pak", digest_text('a'), 1000},
                    ManifestFile{"Game/Binaries/game.exe", digest_text('b'), 20}};
    m.patch.from_base = "none";
    return m;
}

using test_support::manifest_json;

Reply manifest_reply(int status = 200) { return status_reply(status, manifest_json(sample_manifest())); }

// A valid manifest padded with trailing white space to exactly the limit.
Reply manifest_at_limit_reply() {
    return [](const test::ServerRequest&, test::ServerConnection& c) {
        std::string body = manifest_json(sample_manifest());
        body.resize(static_cast<std::size_t>(updater::MANIFEST_BODY_LIMIT), ' ');
        test::respond(c, 200, body);
    };
}

// Chunked, so no length is announced: 17 chunks of 1 MiB, the last crossing the limit, and then
// no end: a reader that does not stop at the crossing chunk waits until its read timeout.
Reply growing_chunked_reply() {
    return [](const test::ServerRequest&, test::ServerConnection& c) {
        if (!c.write(test::response_head(200, {{"Transfer-Encoding", "chunked"}}))) return;
        const std::string chunk(1 << 20, ' ');
        const std::string framed = "100000\r\n" + chunk + "\r\n";
        for (int i = 0; i < 17; ++i) {
            if (!c.write(framed)) return;
        }
        c.stall();
    };
}

// One file more than allowed; written straight into one buffer so that the head leaves quickly.
Reply too_many_files_reply() {
    return [](const test::ServerRequest&, test::ServerConnection& c) {
        const std::string entry_tail = "\",\"sha256\":\"" + digest_text('c') + "\",\"size_bytes\":1}";
        std::string body = "{\"version\":\"1.2.0\",\"base_version\":\"1.2.0\",\"base\":{\"files\":[";
        body.reserve((manifest::MAX_MANIFEST_FILES + 1) * (entry_tail.size() + 20));
        for (std::size_t i = 0; i <= manifest::MAX_MANIFEST_FILES; ++i) {
            if (i) body += ',';
            body += "{\"path\":\"f/";
            body += std::to_string(i);
            body += entry_tail;
        }
        body += "]},\"patch\":{\"from_base\":\"none\",\"files\":[]}}";
        test::respond(c, 200, body);
    };
}

Reply bad_path_reply() {
    Manifest m = sample_manifest();
    m.base.files[1].path = "Game/../../evil.exe";
    return status_reply(200, manifest_json(m));
}

// Announces 1000 bytes, sends 10 and closes.
Reply cut_short_reply() {
    return [](const test::ServerRequest&, test::ServerConnection& c) {
        cut_body(c, 200, {{"Content-Length", "1000"}}, bytes_of("{\"version\""), CutBy::close);
    };
}

enum class Peer {
    fault_server,
    refused,     // nothing listens on the port
    unanswered,  // the connection is never accepted
};

struct FetchCase {
    const char* name;
    std::vector<Reply> replies;
    // Success, or the chain text of the error.
    std::optional<testing::Matcher<const std::string&>> error;
    std::size_t requests;  // of the fault server
    std::vector<std::chrono::nanoseconds> pauses;
    Peer peer = Peer::fault_server;
    double timeout_scale = kTimeoutScale;
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::chrono::nanoseconds> kNoPause;
const std::vector<std::chrono::nanoseconds> kOnePause = {1s};
const std::vector<std::chrono::nanoseconds> kTwoPauses = {1s, 2s};
// 15 s for the head or each body read becomes 300 ms, 10 s to connect 200 ms.
constexpr double kStallScale = 0.02;

std::vector<FetchCase> fetch_cases() {
    const std::string bad_path_message(*manifest::validate_manifest_path("Game/../../evil.exe"));
    return {
        {"ServerErrorsThenManifest", {status_reply(503), status_reply(503), manifest_reply()}, std::nullopt, 3,
         kTwoPauses},
        {"ServerErrorEveryTime", {status_reply(503, "busy")},
         testing::Eq(std::string("manifest fetch: upstream server error 503 Service Unavailable")), 3, kTwoPauses},
        {"ServerErrorWithoutReasonPhrase", {status_reply(599)},
         testing::Eq(std::string("manifest fetch: upstream server error 599 <unknown status code>")), 3, kTwoPauses},
        {"NotFoundEndsAtOnce", {status_reply(404)},
         AllOf(StartsWith("HTTP status client error (404 Not Found) for url (http://127.0.0.1:"),
               EndsWith(std::string(kManifestPath) + ")")),
         1, kNoPause},
        {"ServerErrorThenNotFound", {status_reply(503), status_reply(404)},
         StartsWith("HTTP status client error (404 Not Found)"), 2, kOnePause},
        // Only 4xx and 5xx are status errors: any other status brings the manifest in its body.
        {"StatusAboveServerErrorsReadsTheBody", {manifest_reply(600)}, std::nullopt, 1, kNoPause},
        {"StatusLateInSuccessReadsTheBody", {manifest_reply(299)}, std::nullopt, 1, kNoPause},
        {"StatusLateInRedirectionReadsTheBody", {manifest_reply(399)}, std::nullopt, 1, kNoPause},
        {"CutShortThenManifest", {cut_short_reply(), manifest_reply()}, std::nullopt, 2, kOnePause},
        {"CutShortEveryTime", {cut_short_reply()},
         AllOf(StartsWith("Failed to parse manifest.json: "),
               testing::AnyOf(HasSubstr("end of file before message length reached"), HasSubstr("connection closed"))),
         3, kTwoPauses},
        // The head alone arrives: the body is refused from its length, never read (reading it
        // would end in a read timeout, which is retried).
        {"AnnouncedOverLimit", {head_then_stall(updater::MANIFEST_BODY_LIMIT + 1)}, testing::Eq(kLimitError), 1,
         kNoPause},
        {"ExactlyAtLimit", {manifest_at_limit_reply()}, std::nullopt, 1, kNoPause},
        {"GrowingPastLimit", {growing_chunked_reply()}, testing::Eq(kLimitError), 1, kNoPause},
        {"EmptyBody", {status_reply(200)},
         AllOf(StartsWith("Failed to parse manifest.json: "), EndsWith(" at line 1 column 0")), 1, kNoPause},
        {"TooManyFiles", {too_many_files_reply()},
         testing::Eq("Failed to parse manifest.json: " + manifest::too_many_files_error()), 1, kNoPause},
        {"BadPath", {bad_path_reply()},
         AllOf(StartsWith("Failed to parse manifest.json: " + bad_path_message), HasSubstr(" at line 1 column ")), 1,
         kNoPause},
        {"ConnectionRefused", {}, StartsWith("manifest fetch: [net: connect]: "), 0, kTwoPauses, Peer::refused},
        {"ConnectTimeout", {}, StartsWith("manifest fetch: [net: timeout]: "), 0, kTwoPauses, Peer::unanswered,
         kStallScale},
        {"ClosedBeforeHead", {[](const test::ServerRequest&, test::ServerConnection& c) { c.close(); }},
         AllOf(StartsWith("manifest fetch: "), HasSubstr("connection closed")), 3, kTwoPauses},
        {"ResetBeforeHead", {[](const test::ServerRequest&, test::ServerConnection& c) { c.reset(); }},
         StartsWith("manifest fetch: [net: connection-reset]: "), 3, kTwoPauses},
        {"NoResponseHead", {stall_before_head()}, StartsWith("manifest fetch: [net: timeout]: "), 3, kTwoPauses,
         Peer::fault_server, kStallScale},
        {"StalledBody", {head_then_stall(1000)}, StartsWith("Failed to parse manifest.json: [net: timeout]: "), 3,
         kTwoPauses, Peer::fault_server, kStallScale},
    };
}

class FetchManifest : public EngineNetTest, public testing::WithParamInterface<FetchCase> {};

TEST_P(FetchManifest, AttemptsPausesAndOutcome) {
    const FetchCase& c = GetParam();
    updater::set_network_timeout_scale(c.timeout_scale);
    std::unique_ptr<test::FaultServer> server;
    std::unique_ptr<test::UnansweredListener> unanswered;
    std::string url;
    switch (c.peer) {
        case Peer::fault_server:
            server = std::make_unique<test::FaultServer>(scripted(c.replies));
            url = server->url(kManifestPath);
            break;
        case Peer::refused:
            url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + std::string(kManifestPath);
            break;
        case Peer::unanswered:
            unanswered = std::make_unique<test::UnansweredListener>();
            url = "http://127.0.0.1:" + std::to_string(unanswered->port()) + std::string(kManifestPath);
            break;
    }

    auto result = run(updater::fetch_manifest_from(std::move(url)));

    if (c.error) {
        ASSERT_FALSE(result.ok());
        EXPECT_THAT(chain_text(result.error()), *c.error);
    } else {
        ASSERT_TRUE(result.ok()) << chain_text(result.error());
        EXPECT_EQ(result.value(), sample_manifest());
    }
    if (server) {
        EXPECT_EQ(server->request_count(), c.requests);
        for (const auto& req : server->requests()) {
            EXPECT_EQ(req.target, kManifestPath);
            EXPECT_FALSE(req.header("Range").has_value());
        }
    }
    EXPECT_EQ(pauses(), c.pauses);
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchManifest, testing::ValuesIn(fetch_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The read timeout bounds each wait for bytes, not the whole body: a body that takes several
// read timeouts to arrive, but never pauses for one, is accepted on the first attempt.
TEST_F(EngineNetTest, SlowButSteadyManifestBodyArrives) {
    updater::set_network_timeout_scale(0.02);  // 15 s -> 300 ms
    const std::string body = manifest_json(sample_manifest());
    test::FaultServer server([&](const test::ServerRequest&, test::ServerConnection& c) {
        c.write(test::response_head(200, {{"Content-Length", std::to_string(body.size())}}));
        const std::size_t pieces = 12;
        for (std::size_t i = 0; i < pieces; ++i) {
            const std::size_t from = body.size() * i / pieces;
            const std::size_t to = body.size() * (i + 1) / pieces;
            c.sleep_for(50ms);
            if (!c.write(std::string_view(body).substr(from, to - from))) return;
        }
    });
    const auto started = std::chrono::steady_clock::now();
    std::string url = server.url(kManifestPath);
    auto result = run(updater::fetch_manifest_from(std::move(url)));
    ASSERT_TRUE(result.ok()) << chain_text(result.error());
    EXPECT_EQ(result.value(), sample_manifest());
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(pauses().empty());
    // Longer than one read timeout in all, so a limit on the whole request would have cut it.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 500ms);
}


// Holds blocking-pool threads busy until opened: work that needs the pool waits behind it.
class PoolGate {
public:
    void hold() {
        std::unique_lock lock(m_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool wait_held(std::size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 10s, [&] { return held_ >= n; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t held_ = 0;
    bool open_ = false;
};

rt::Task<void> occupy_pool_thread(PoolGate& gate) {
    auto job = [g = &gate] { g->hold(); };
    (void)co_await rt::spawn_blocking(job);
}

// A fetch's outcome, handed to the test thread, which can wait for it with a limit.
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Res<Manifest>> result;
    std::chrono::steady_clock::duration took{};

    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return result.has_value(); });
    }
};

rt::Task<void> fetch_into(Outcome& out, std::string url) {
    const auto started = std::chrono::steady_clock::now();
    auto result = co_await updater::fetch_manifest_from(std::move(url));
    std::lock_guard lock(out.m);
    out.took = std::chrono::steady_clock::now() - started;
    out.result.emplace(std::move(result));
    out.cv.notify_all();
}

// The network waits of a fetch hold no thread of the blocking pool: with every pool thread busy on
// other work, a fetch from a server that never answers still ends after its three read timeouts,
// and a fetch from a working server completes meanwhile.
TEST_F(EngineNetTest, StalledServerHoldsNoPoolThread) {
    updater::set_network_timeout_scale(0.02);  // 15 s -> 300 ms
    constexpr std::size_t kPoolThreads = 4;   // the runtime's default
    PoolGate gate;
    for (std::size_t i = 0; i < kPoolThreads; ++i) (void)rt::spawn_task(runtime_, occupy_pool_thread(gate));
    ASSERT_TRUE(gate.wait_held(kPoolThreads));
    // Nothing more runs on the pool until the test opens it.
    (void)rt::spawn_task(runtime_, occupy_pool_thread(gate));

    test::FaultServer stalling(scripted({stall_before_head()}));
    test::FaultServer working(scripted({manifest_reply()}));
    Outcome stalled;
    Outcome answered;
    (void)rt::spawn_task(runtime_, fetch_into(stalled, stalling.url(kManifestPath)));
    (void)rt::spawn_task(runtime_, fetch_into(answered, working.url(kManifestPath)));

    const bool answered_in_time = answered.wait(10s);
    const bool stalled_in_time = stalled.wait(10s);
    gate.open();
    ASSERT_TRUE(answered_in_time) << "a fetch waited for a blocking-pool thread";
    ASSERT_TRUE(stalled_in_time) << "a stalled fetch waited for a blocking-pool thread";
    ASSERT_TRUE(answered.result->ok()) << chain_text(answered.result->error());
    EXPECT_EQ(answered.result->value(), sample_manifest());
    ASSERT_FALSE(stalled.result->ok());
    EXPECT_THAT(chain_text(stalled.result->error()), StartsWith("manifest fetch: [net: timeout]: "));
    EXPECT_EQ(stalling.request_count(), 3u);
    // Each of the three attempts waited out its whole read timeout, not less.
    EXPECT_GE(stalled.took, 3 * 280ms);
}

}  // namespace
}  // namespace dovra::engine_net
