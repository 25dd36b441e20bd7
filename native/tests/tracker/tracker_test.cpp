#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "error/panic.hpp"
#include "support/sync.hpp"
#include "tracker/envelope_sink.hpp"
#include "tracker/tracker.hpp"

namespace dovra::platform::tracker {
namespace {

using namespace std::chrono_literals;
using test::EnvelopeSink;
using test::ServerConnection;
using test::ServerRequest;
using Clock = std::chrono::steady_clock;

const std::regex kEventId("[0-9a-f]{32}");
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");

// The main thread's hub outlives every test; each test starts from a bare scope and the default
// panic hook.
class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_proxy_variables();
        reset_main_hub();
        panic_hook_set({});
    }
    void TearDown() override {
        reset_main_hub();
        panic_hook_set({});
    }
    static void reset_main_hub() {
        auto hub = tracker_current_hub();
        for (int i = 0; i < 16; ++i) tracker_pop_scope(*hub);
        tracker_scope_set_user(*hub, std::nullopt);
        tracker_scope_set_fingerprint(*hub, {});
    }
    static TrackerOptions options(std::string dsn) {
        TrackerOptions o;
        o.dsn = std::move(dsn);
        o.release = "dovra-launcher@1.0.1";
        o.environment = "Production";
        o.shutdown_timeout = 300ms;
        o.connect_timeout = 2000ms;
        o.read_timeout = 30000ms;
        return o;
    }
    static std::string capture(std::string_view text, TrackerLevel level = TrackerLevel::error) {
        return tracker_capture_message(*tracker_current_hub(), text, level);
    }
    static bool flush(Duration timeout = test::kEventually) {
        auto client = tracker_hub_client(*tracker_current_hub());
        return client && tracker_client_flush(*client, timeout);
    }
    static std::vector<std::string> messages(const EnvelopeSink& sink) {
        std::vector<std::string> out;
        for (const auto& e : sink.envelopes()) out.push_back(e.message());
        return out;
    }
};

// ---- what goes on the wire -----------------------------------------------------------------

TEST_F(TrackerTest, EventGoesOutAsAnEnvelopeWithTheServicesHeadersAndFields) {
    EnvelopeSink sink;
    const std::string dsn = sink.dsn("pub0123abcd", "ingest/sub/");
    auto guard = tracker_init(options(dsn));
    auto hub = tracker_current_hub();
    ASSERT_TRUE(tracker_hub_is_active(*hub));
    tracker_scope_set_user(*hub, TrackerUser{"5f0c6f0e-1d7b-4c1e-9a53-0d6a9d3c1b2a"});
    tracker_scope_set_fingerprint(*hub, {"manifest-invalid"});
    const std::string text = "HTTP error for https://cdn/x: \"quoted\"\n\ttab \\ back, caf\xC3\xA9 \xF0\x9F\x8E\xAE";
    const std::string id = capture(text);
    EXPECT_TRUE(std::regex_match(id, kEventId)) << id;
    ASSERT_TRUE(flush());

    auto got = sink.envelopes();
    ASSERT_EQ(got.size(), 1u);
    const auto& e = got[0];
    ASSERT_EQ(e.problem, "");
    EXPECT_EQ(e.request.method, "POST");
    EXPECT_EQ(e.request.target, "/ingest/sub/api/42/envelope/");
    EXPECT_EQ(e.request.header("Content-Type"), "application/x-sentry-envelope");
    EXPECT_EQ(e.request.header("X-Sentry-Auth"),
              "Sentry sentry_version=7, sentry_key=pub0123abcd, sentry_client=dovra.native/1.0.1");

    EXPECT_EQ(e.header["event_id"], id);
    EXPECT_EQ(e.header["dsn"], dsn);
    EXPECT_TRUE(std::regex_match(e.header["sent_at"].get<std::string>(), kRfc3339)) << e.header.dump();
    EXPECT_EQ(e.item_header, nlohmann::json::parse(R"({"type":"event","length":)" +
                                                   std::to_string(e.item_header["length"].get<std::size_t>()) + "}"));

    const auto& ev = e.event;
    std::set<std::string> keys;
    for (const auto& [k, v] : ev.items()) keys.insert(k);
    // Nothing beyond these: no host name, no address, no other user data.
    EXPECT_EQ(keys, (std::set<std::string>{"event_id", "timestamp", "platform", "level", "message", "release",
                                           "environment", "user", "fingerprint", "sdk"}));
    EXPECT_EQ(ev["event_id"], id);
    EXPECT_TRUE(std::regex_match(ev["timestamp"].get<std::string>(), kRfc3339)) << ev.dump();
    EXPECT_EQ(ev["platform"], "native");
    EXPECT_EQ(ev["level"], "error");
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(ev["release"], "dovra-launcher@1.0.1");
    EXPECT_EQ(ev["environment"], "Production");
    EXPECT_EQ(ev["user"], nlohmann::json::parse(R"({"id":"5f0c6f0e-1d7b-4c1e-9a53-0d6a9d3c1b2a"})"));
    EXPECT_EQ(ev["fingerprint"], nlohmann::json::parse(R"(["manifest-invalid"])"));
    EXPECT_EQ(ev["sdk"], nlohmann::json::parse(R"({"name":"dovra.native","version":"1.0.1"})"));
}

TEST_F(TrackerTest, UnsetScopeFieldsAreLeftOutAndIllFormedUtf8IsReplaced) {
    EnvelopeSink sink;
    auto guard = tracker_init(options(sink.dsn()));
    capture("create file /games/dovra/\xFF\xC3(bad): denied", TrackerLevel::warning);
    ASSERT_TRUE(flush());
    auto got = sink.envelopes();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].problem, "");
    EXPECT_FALSE(got[0].event.contains("user"));
    EXPECT_FALSE(got[0].event.contains("fingerprint"));
    EXPECT_EQ(got[0].event["level"], "warning");
    EXPECT_EQ(got[0].message(), "create file /games/dovra/\xEF\xBF\xBD\xEF\xBF\xBD(bad): denied");
    EXPECT_EQ(got[0].request.target, "/api/42/envelope/");
}

// ---- sending -------------------------------------------------------------------------------

TEST_F(TrackerTest, EventsGoOutInOrderAndFailedSendsAreDroppedWithoutRetry) {
    EnvelopeSink sink([](const ServerRequest& r, ServerConnection& c) {
        if (r.serial == 1) return c.reset();
        if (r.serial == 2) {
            test::respond(c, 500, "no");
            return;
        }
        EnvelopeSink::accept(r, c);
    });
    auto guard = tracker_init(options(sink.dsn()));
    for (int i = 0; i < 5; ++i) capture("event " + std::to_string(i));
    ASSERT_TRUE(flush());
    EXPECT_THAT(messages(sink), ::testing::ElementsAre("event 0", "event 1", "event 2", "event 3", "event 4"));
}

TEST_F(TrackerTest, CaptureNeverWaitsAndAFullQueueDropsItsOldestEvents) {
    test::Gate gate;
    EnvelopeSink sink([&](const ServerRequest& r, ServerConnection& c) {
        if (r.serial == 1) gate.hold(c);
        EnvelopeSink::accept(r, c);
    });
    auto o = options(sink.dsn());
    o.queue_limit = 100;
    auto guard = tracker_init(o);
    capture("m0");
    ASSERT_TRUE(sink.wait_for(1));  // m0 is in flight, held by the server
    const auto start = Clock::now();
    for (int i = 1; i <= 150; ++i) capture("m" + std::to_string(i));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(flush(100ms));
    gate.open();
    ASSERT_TRUE(flush());
    std::vector<std::string> expected{"m0"};
    for (int i = 51; i <= 150; ++i) expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(messages(sink), expected);
}

TEST_F(TrackerTest, FlushGivesUpAfterItsTimeoutWhileTheServiceStalls) {
    test::Gate gate;
    EnvelopeSink sink([&](const ServerRequest& r, ServerConnection& c) {
        gate.hold(c);
        EnvelopeSink::accept(r, c);
    });
    auto guard = tracker_init(options(sink.dsn()));
    capture("stuck");
    ASSERT_TRUE(sink.wait_for(1));
    const auto start = Clock::now();
    EXPECT_FALSE(flush(300ms));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 10s);
    gate.open();
    EXPECT_TRUE(flush());
    // With nothing queued, flush returns at once.
    const auto again = Clock::now();
    EXPECT_TRUE(flush(10s));
    EXPECT_LT(Clock::now() - again, 5s);
}

TEST_F(TrackerTest, RateLimitAnswerPausesSendingForItsRetryAfter) {
    struct Case {
        std::optional<std::string> retry_after;
        Duration pause;  // at a scale of 1/100
    };
    const Case cases[] = {
        {"30", 300ms},
        {std::nullopt, 600ms},                     // none: 60 s
        {"Wed, 21 Oct 2015 07:28:00 GMT", 600ms},  // unreadable as seconds: 60 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after.value_or("(none)"));
        std::mutex m;
        std::vector<Clock::time_point> arrivals;
        EnvelopeSink sink([&](const ServerRequest& r, ServerConnection& conn) {
            {
                std::lock_guard lock(m);
                arrivals.push_back(Clock::now());
            }
            if (r.serial == 1) {
                test::Headers h;
                if (c.retry_after) h.emplace_back("Retry-After", *c.retry_after);
                test::respond(conn, 429, "", h);
                return;
            }
            EnvelopeSink::accept(r, conn);
        });
        auto o = options(sink.dsn());
        o.rate_limit_scale = 0.01;
        auto guard = tracker_init(o);
        capture("limited");
        ASSERT_TRUE(sink.wait_for(1));
        capture("after the pause");
        EXPECT_FALSE(flush(c.pause / 3));
        ASSERT_TRUE(flush());
        ASSERT_EQ(arrivals.size(), 2u);
        EXPECT_GE(arrivals[1] - arrivals[0], c.pause - 20ms);
        EXPECT_EQ(messages(sink).back(), "after the pause");
    }
}

TEST_F(TrackerTest, DroppingTheGuardDrainsTheQueueThenDisablesTheClient) {
    EnvelopeSink sink;
    auto o = options(sink.dsn());
    o.shutdown_timeout = test::kEventually;  // ends as soon as the queue is empty
    {
        auto guard = tracker_init(o);
        for (int i = 0; i < 3; ++i) capture("last words " + std::to_string(i));
    }
    EXPECT_EQ(sink.server().request_count(), 3u);
    auto hub = tracker_current_hub();
    EXPECT_FALSE(tracker_hub_is_active(*hub));
    EXPECT_EQ(capture("after close"), "");
    EXPECT_EQ(sink.server().request_count(), 3u);
}

// Threads of this process, counted by the kernel.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(TrackerTest, DroppingTheGuardWaitsNoLongerThanItsShutdownTimeout) {
    const std::size_t threads_before = thread_count();
    EnvelopeSink sink([](const ServerRequest& r, ServerConnection& c) {
        c.stall();
        EnvelopeSink::accept(r, c);
    });
    auto o = options(sink.dsn());
    o.shutdown_timeout = 200ms;
    // Taken before the guard is dropped at the end of the block.
    const auto start = [&] {
        auto guard = tracker_init(o);
        capture("never answered");
        EXPECT_TRUE(sink.wait_for(1));
        return Clock::now();
    }();
    EXPECT_LT(Clock::now() - start, 10s);
    // The sender left behind ends once its request fails; the process must not end under it.
    sink.server().stop();
    const auto deadline = Clock::now() + test::kEventually;
    while (thread_count() > threads_before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(TrackerTest, EmptyDsnGivesADisabledClientThatQueuesNothing) {
    auto guard = tracker_init(options(""));
    auto hub = tracker_current_hub();
    EXPECT_FALSE(tracker_hub_is_active(*hub));
    auto client = tracker_hub_client(*hub);
    ASSERT_NE(client, nullptr);
    tracker_scope_set_user(*hub, TrackerUser{"id"});
    EXPECT_EQ(capture("dropped"), "");
    const auto start = Clock::now();
    EXPECT_TRUE(tracker_client_flush(*client, 10s));
    EXPECT_LT(Clock::now() - start, 5s);
}

// ---- hubs and scopes -----------------------------------------------------------------------

TEST_F(TrackerTest, PushedScopesStayOnTheirThreadAndThreadsStartFromTheMainScope) {
    EnvelopeSink sink;
    auto guard = tracker_init(options(sink.dsn()));
    tracker_scope_set_user(*tracker_current_hub(), TrackerUser{"install-1"});

    // Two threads interleaved: one reports inside a pushed scope while the other's is open.
    test::Barrier step(2);
    std::thread a([&] {
        auto hub = tracker_current_hub();
        tracker_push_scope(*hub);
        tracker_scope_set_fingerprint(*hub, {"from-a"});
        step.arrive_and_wait();  // 1: a's scope is open
        step.arrive_and_wait();  // 2: b has reported
        tracker_capture_message(*hub, "a inside", TrackerLevel::error);
        tracker_pop_scope(*hub);
        tracker_capture_message(*hub, "a after", TrackerLevel::error);
        step.arrive_and_wait();  // 3
    });
    std::thread b([&] {
        auto hub = tracker_current_hub();
        step.arrive_and_wait();  // 1
        tracker_capture_message(*hub, "b plain", TrackerLevel::error);
        tracker_client_flush(*tracker_hub_client(*hub), test::kEventually);
        step.arrive_and_wait();  // 2
        step.arrive_and_wait();  // 3
    });
    a.join();
    b.join();
    capture("main");
    ASSERT_TRUE(flush());

    std::map<std::string, nlohmann::json> by_message;
    for (const auto& e : sink.envelopes()) by_message[e.message()] = e.event;
    ASSERT_EQ(by_message.size(), 4u);
    EXPECT_EQ(by_message["a inside"]["fingerprint"], nlohmann::json::parse(R"(["from-a"])"));
    for (const char* m : {"b plain", "a after", "main"}) EXPECT_FALSE(by_message[m].contains("fingerprint")) << m;
    for (const char* m : {"a inside", "a after", "b plain", "main"}) EXPECT_EQ(by_message[m]["user"]["id"], "install-1") << m;
}

TEST_F(TrackerTest, AScopeAppliesUntilItIsPoppedAndTheBottomScopeStays) {
    EnvelopeSink sink;
    auto guard = tracker_init(options(sink.dsn()));
    auto hub = tracker_current_hub();
    tracker_scope_set_fingerprint(*hub, {"outer"});
    tracker_push_scope(*hub);
    tracker_scope_set_fingerprint(*hub, {"inner", "two"});
    capture("inside");
    tracker_pop_scope(*hub);
    tracker_pop_scope(*hub);  // the bottom scope is kept
    capture("outside");
    ASSERT_TRUE(flush());
    auto got = sink.envelopes();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event["fingerprint"], nlohmann::json::parse(R"(["inner","two"])"));
    EXPECT_EQ(got[1].event["fingerprint"], nlohmann::json::parse(R"(["outer"])"));
}

// ---- panic handler -------------------------------------------------------------------------

TEST_F(TrackerTest, PanicHandlerReportsAFatalEventThenCallsTheHookItReplaced) {
    EnvelopeSink sink;
    std::vector<std::string> order;
    panic_hook_set([&](std::string_view message) {
        order.push_back("previous: " + std::string(message));
        // The report is queued before the hook it replaced runs.
        order.push_back("queued before: " + std::to_string(!flush(0ms) || sink.server().request_count() > 0));
    });
    auto guard = tracker_init(options(sink.dsn()));
    auto second = tracker_init(options(sink.dsn()));  // a second start adds no second reporter
    tracker_scope_set_fingerprint(*tracker_current_hub(), {"crash"});
    PanicHook hook = panic_hook_take();
    hook("index out of range");
    ASSERT_TRUE(flush());
    EXPECT_THAT(order, ::testing::ElementsAre("previous: index out of range", "queued before: 1"));
    auto got = sink.envelopes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message(), "index out of range");
    EXPECT_EQ(got[0].event["level"], "fatal");
    EXPECT_EQ(got[0].event["fingerprint"], nlohmann::json::parse(R"(["crash"])"));
}

}  // namespace
}  // namespace dovra::platform::tracker
