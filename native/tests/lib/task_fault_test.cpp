// An exception that escapes a task command or the download task: reported as a panic (a fatal
// event at a local ingest), answered as a failure, and the process goes on to the next call. The
// faults come from the test build's fault points and from collaborators that throw.

#include <gmock/gmock.h>

#include <stdexcept>

#include "error/fault_point.hpp"
#include "error/panic.hpp"
#include "lib/command_task.hpp"
#include "lib/download.hpp"
#include "lib/report.hpp"
#include "lib/status.hpp"
#include "net_fixture.hpp"
#include "tracker/envelope_sink.hpp"

namespace dovra::lib_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

using test_support::Event;
using test_support::RecordingSink;

constexpr const char* kInstallId = "5d0c9a3e-2b71-4f08-a6c4-9e13b7f2d845";

// A reporter that throws as soon as the body hands it a failure.
std::string throwing_report(std::string) { throw std::runtime_error("the reporter broke"); }

// check_for_updates as the dispatcher runs it: the body's status as JSON, or its error text.
rt::Task<lib::CommandReply> check_body(lib::CachedManifest& cache, updater::ReportErr report,
                                       updater::ServerUrls urls) {
    auto status = co_await lib::check_for_updates(cache, std::move(report), std::move(urls));
    if (!status) co_return fail(std::move(status).error());
    co_return lib::serialize_update_status(*status);
}

class TaskFault : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        test::clear_proxy_variables();
        panic_hook_set({});
        guard_ = lib::init_error_reporting(ingest_.dsn(), std::string(kInstallId));
    }
    void TearDown() override {
        disarm_fault_points();
        NetTest::TearDown();
        guard_ = {};
        panic_hook_set({});
    }

    // The fatal events that reached the ingest, by message.
    std::vector<std::string> fatal_messages() {
        std::vector<std::string> out;
        for (const auto& e : ingest_.envelopes()) {
            EXPECT_EQ(e.problem, "");
            if (e.event.value("level", "") != "fatal") continue;
            EXPECT_EQ(e.event["user"]["id"], kInstallId);
            EXPECT_EQ(e.event["release"], "dovra-launcher@1.0.1");
            out.push_back(e.message());
        }
        return out;
    }

    lib::CommandReply check(updater::ReportErr report) {
        return run(lib::contained_command("check_for_updates", check_body(cache_, std::move(report), server().urls())));
    }

    Result<void, std::string> download(std::shared_ptr<updater::EventSink> sink, updater::ReportErr report) {
        return run(lib::download_update(std::move(sink), cache_, gate_, std::move(report), server().urls(),
                                        [] { return false; }));
    }

    test::EnvelopeSink ingest_;
    platform::tracker::TrackerGuard guard_;
    lib::CachedManifest cache_;
    lib::DownloadGate gate_;
};

struct FaultCase {
    const char* what;
    bool arm_fault_point;      // throw where the task starts its work
    bool report_throws;        // throw from deep inside, once the work has failed
    int manifest_status;       // what the update server answers meanwhile
    const char* escaped_text;  // the exception's own text
};

const FaultCase kCases[] = {
    {"at the task's fault point", true, false, 200, "fault point "},
    {"from inside the body", false, true, 404, "the reporter broke"},
};

TEST_F(TaskFault, ACommandThatThrowsRejectsWithItsTextAndTheNextCallIsAnswered) {
    const Release release = small_release("1.3.0");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::size_t fatal_before = fatal_messages().size();
        if (c.arm_fault_point) arm_fault_point("check_for_updates");
        if (c.manifest_status == 200) {
            server().set_manifest(release.manifest);
        } else {
            server().set_manifest_status(c.manifest_status);
        }
        auto reply = check(c.report_throws ? updater::ReportErr(throwing_report) : reporter_.fn());
        ASSERT_FALSE(reply.ok()) << reply.value();
        std::string expected = std::string("check_for_updates ended with an exception: ") + c.escaped_text;
        if (c.arm_fault_point) expected += "check_for_updates";
        EXPECT_EQ(reply.error(), expected);
        // Reported once, as the panic it is, and not again through the error categories.
        ASSERT_TRUE(ingest_.wait_for(fatal_before + 1));
        auto fatal = fatal_messages();
        ASSERT_EQ(fatal.size(), fatal_before + 1);
        EXPECT_EQ(fatal.back(), expected);
        EXPECT_EQ(ingest_.envelopes().size(), fatal.size());
        EXPECT_THAT(reporter_.texts(), IsEmpty());
        EXPECT_EQ(cache_.peek(), std::nullopt);

        // The same runtime answers the next call as usual.
        server().set_manifest(release.manifest);
        reply = check(reporter_.fn());
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply.value(), R"({"up_to_date":false,"local_version":"none","remote_version":"1.3.0"})");
        EXPECT_EQ(cache_.peek(), release.manifest);
        cache_.take();
    }
}

// Notes whether the gate was still set when the final event went out.
class GateWatchingSink final : public updater::EventSink {
public:
    explicit GateWatchingSink(const lib::DownloadGate& gate) : gate_(gate) {}
    void emit(std::string_view event, std::string payload_json) override {
        if (event != updater::EVENT_DOWNLOAD_PROGRESS) gate_set_at_final_ = gate_.is_set();
        events_->emit(event, std::move(payload_json));
    }
    const std::shared_ptr<RecordingSink>& events() const { return events_; }
    bool gate_set_at_final() const { return gate_set_at_final_; }

private:
    const lib::DownloadGate& gate_;
    std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
    std::atomic<bool> gate_set_at_final_{false};
};

TEST_F(TaskFault, ADownloadTaskThatThrowsEndsWithDownloadErrorAndFreesTheGate) {
    const Release release = small_release("1.3.0");
    server().add_release_files(release);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::size_t fatal_before = fatal_messages().size();
        if (c.arm_fault_point) arm_fault_point("download_task");
        if (c.manifest_status == 200) {
            server().set_manifest(release.manifest);
        } else {
            server().set_manifest_status(c.manifest_status);
        }
        auto sink = std::make_shared<GateWatchingSink>(gate_);
        auto started = download(sink, c.report_throws ? updater::ReportErr(throwing_report) : reporter_.fn());
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(sink->events()->wait_final());
        std::string expected = std::string("the download task ended with an exception: ") + c.escaped_text;
        if (c.arm_fault_point) expected += "download_task";
        const auto events = sink->events()->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "download:error");
        EXPECT_EQ(events[0].payload, "\"" + expected + "\"");
        EXPECT_TRUE(sink->gate_set_at_final()) << "the gate opened before the final event";
        ASSERT_TRUE(wait_until([&] { return !gate_.is_set(); }));
        ASSERT_TRUE(ingest_.wait_for(fatal_before + 1));
        auto fatal = fatal_messages();
        ASSERT_EQ(fatal.size(), fatal_before + 1);
        EXPECT_EQ(fatal.back(), expected);
        EXPECT_THAT(reporter_.texts(), IsEmpty());

        // The next download is accepted and installs the release.
        server().set_manifest(release.manifest);
        auto next = std::make_shared<RecordingSink>();
        started = download(next, reporter_.fn());
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(next->wait_final());
        EXPECT_EQ(next->final_event()->name, "download:complete");
        EXPECT_EQ(slurp(root() / release.file_path), release.file_body);
        ASSERT_TRUE(wait_until([&] { return !gate_.is_set(); }));
        EXPECT_THAT(reporter_.texts(), IsEmpty());
        fs::remove_all(root());
    }
}

}  // namespace
}  // namespace dovra::lib_test
