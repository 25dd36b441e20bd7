/*
 * Tests for error reporting. They cover how each error text is routed to a category and a decision
 * to send, and what reaches the tracker as an envelope at a local EnvelopeSink. They also check
 * the panic hook chain that reports a panic and waits for the queue before the process ends.
 * routing_cases() is the shared table: the routing test checks it directly, and the sink tests
 * feed it through report_err. Each ReportTest starts from a cleared panic hook and a reset hub
 * scope, and a test's init_error_reporting guard lives only for that test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <thread>

#include "error/panic.hpp"
#include "lib/report.hpp"
#ifdef _WIN32
#include "os/windows/command_line.hpp"
#endif
#include "tracker/envelope_sink.hpp"

#ifndef _WIN32
// Declared here for the POSIX run_probe, which hands this process's environment to posix_spawn.
extern char** environ;
#endif

namespace dovra::lib {
namespace {

using namespace std::chrono_literals;
using platform::tracker::TrackerLevel;
using test::EnvelopeSink;
using test::ServerConnection;
using test::ServerRequest;
using Clock = std::chrono::steady_clock;
namespace tracker = platform::tracker;

// Sent as the user id of every event, and checked back as event.user.id in the sink tests.
constexpr const char* kInstallId = "0b6f2c84-6a55-4c8e-9d3a-2f1e5b7c9a10";

// One routing expectation: an error text, the category text it must get, and whether it must be
// sent to the tracker.
struct Case {
    std::string text;
    const char* category;  // nullptr: none
    // False for texts that must never reach the tracker, even when they still get a category, as
    // "game-running" does.
    bool sent;
};

// Every rule, in order, with the texts that reach it and the ones that fall through.
std::vector<Case> routing_cases() {
    // The numbered comments name the rules in the order the cases expect them to be tried. The
    // first rule that matches decides, so a text that also carries a later rule's marker must
    // still land on the earlier rule.
    std::vector<Case> cases = {
        // 1: before everything, whatever else the text holds
        {"launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind=missing-update-exe; Update.exe not found",
         "launcher-selfupdate-not-installed", true},
        {"launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind=x; timed out [net: timeout] GAME_RUNNING",
         "launcher-selfupdate-not-installed", true},
        // 2
        {"launcher self-update apply failed: Access is denied. (os error 5)", "launcher-selfupdate-apply-failed", true},
        // 3b: a check failure without any network marker; the markers are case-sensitive
        {"launcher self-update check failed: feed has no release for this channel", "launcher-selfupdate-check-failed",
         true},
        {"launcher self-update check failed: Connection reset by peer (os error 104)", "launcher-selfupdate-check-failed",
         true},
        // 4 needs both parts; 5 takes a timeout elsewhere
        {"manifest fetch https://cdn/client/windows/manifest.json: [net: timeout] operation timed out",
         "manifest-fetch-timeout", true},
        {"Failed to parse manifest.json: [net: timeout] error decoding response body", "manifest-fetch-timeout", true},
        {"HTTP error for https://cdn/client/windows/files/a.pak: [net: timeout] operation timed out", "request-timeout",
         true},
        {"manifest fetch https://cdn/m.json: HTTP status server error (503 Service Unavailable) for url (https://cdn/m.json)",
         "http-server-error", true},
        // 6
        {"HTTP error for https://cdn/a: [net: connection-reset] connection reset", "connection-reset", true},
        {"HTTP error for https://cdn/a: error sending request: connection closed before message completed",
         "connection-reset", true},
        {"download stream for a.pak: end of file before message length reached", "connection-reset", true},
        // 7 before 9
        {"HTTP error for https://cdn/a: [net: tls-decrypt] SHA256 mismatch for a.pak", "tls-proxy-interference", true},
        // 8, 9
        {"download stream for data/a.pak: error decoding response body", "download-stream-error", true},
        {"SHA256 mismatch for data/a.pak: expected 00ff, got 11ee", "sha256-mismatch", true},
        {"sha256 mismatch for data/a.pak", "other", true},
        // 10: never sent, and no later rule gets it either
        {"UNSAFE_INSTALL_LINK: install tree contains a filesystem link", nullptr, false},
        {"UNSAFE_INSTALL_LINK: path is outside install root: manifest body exceeds", nullptr, false},
        // 11 (the other forms below)
        {"Failed to parse manifest.json: manifest contains an invalid SHA256 digest at line 1 column 9",
         "manifest-invalid", true},
        // 12 needs one of its error numbers; "os error 5" also matches 50 to 59 and longer
        {"rename download to C:\\Dovra\\a.pak: Access is denied. (os error 5)", "rename-destination-permission", true},
        {"rename download to C:\\Dovra\\a.pak: in use by another process (os error 32)",
         "rename-destination-permission", true},
        {"rename download to C:\\Dovra\\a.pak: The network BIOS session limit was exceeded. (os error 55)",
         "rename-destination-permission", true},
        {"rename download to /games/dovra/a.pak: No such file or directory (os error 2)", "other", true},
        // 13, 14; "create file" with error 32 matches none of 12 to 14
        {"create file C:\\Dovra\\a.pak.dovra_dl: Access is denied. (os error 5)", "create-file-permission", true},
        {"create file /games/dovra/game.exe: Text file busy (os error 26)", "create-file-busy", true},
        {"create file C:\\Dovra\\a.pak: The process cannot access the file (os error 32)", "other", true},
        // 15, 16, 17, 18
        {"create directory C:\\Dovra\\a<b: The specified path is invalid. (os error 161)", "bad-pathname", true},
        {"HTTP error for https://cdn/a: error sending request: certificate expired (os error -2146762495)",
         "tls-cert-expired", true},
        {"HTTP error for https://cdn/a: invalid peer certificate: certificate is not within its validity period",
         "tls-cert-expired", true},
        {"HTTP error for https://cdn/a: [net: connect] tls handshake eof", "tls-handshake-failed", true},
        {"HTTP error for https://cdn/a: io error during handshake", "tls-handshake-failed", true},
        {"HTTP error for https://cdn/a: TLS handshake failed: bad record", "tls-handshake-failed", true},
        {"HTTP error for https://cdn/a: [net: connect] Connection refused (os error 111)", "request-send-error", true},
        {"HTTP error for https://cdn/a: error sending request for url (https://cdn/a)", "request-send-error", true},
        // 19, 20, 21, 22: never sent
        {"not enough space on the install drive: need 10 GiB, 2 GiB free", nullptr, false},
        {"write C:\\Dovra\\a.pak: There is not enough space on the disk. (os error 112)", nullptr, false},
        {"GAME_RUNNING: close Dovra before installing an update", "game-running", false},
        {"PLATFORM_BUILD_UNAVAILABLE: no build for windows", nullptr, false},
        // 23, 24
        {"Game executable not found at C:\\Dovra\\Dovra.exe", "game-exe-missing", true},
        {"Failed to launch C:\\Dovra\\Dovra.exe: Access is denied. (os error 5)", "game-spawn-failed", true},
        // 25, 26
        {"HTTP status client error (404 Not Found) for url (https://cdn/client/windows/manifest.json)",
         "http-client-error", true},
        {"HTTP status server error (502 Bad Gateway) for url (https://cdn/a)", "http-server-error", true},
        {"manifest fetch: upstream server error", "http-server-error", true},
        // 27
        {"", "other", true},
        {"UPDATE_ALREADY_RUNNING-like texts and anything else", "other", true},
    };
    // 3a: each of the markers alone turns a check failure into "offline", not sent; the error
    // numbers match as prefixes ("os error 110" in 1101).
    for (const char* marker :
         {"timed out", "os error 110", "os error 10060", "os error 10054", "connection reset", "connection closed",
          "end of file before message length reached", "error sending request", "os error 10061", "os error 111",
          "dns error", "failed to lookup", "during handshake", "handshake failed", "could not be decrypted",
          "os error -2146893008", "is not within its validity period", "invalid peer certificate: UnknownIssuer",
          "os error 1101"}) {
        // Builds 19 check-failure cases, one per marker. Each must route to
        // "launcher-selfupdate-check-offline" and not be sent, where the same prefix without a
        // marker falls to 3b and is sent.
        cases.push_back({std::string("launcher self-update check failed: feed: ") + marker,
                         "launcher-selfupdate-check-offline", false});
    }
    // Adds 5 manifest-parse forms to rule 11. "manifest body exceeds" also appears above under
    // UNSAFE_INSTALL_LINK, where rule 10 must win and nothing is sent.
    for (const char* tail : {"manifest body exceeds 16777216 bytes", "manifest contains too many files (200001)",
                             "invalid SHA256 digest at line 3 column 40", "manifest total size overflow",
                             "manifest download size overflow"}) {
        cases.push_back({std::string("Failed to parse manifest.json: ") + tail, "manifest-invalid", true});
    }
    return cases;
}

// Checks route_error alone, with no tracker. Every case gets its sent flag compared, and its
// category is compared by text or must be absent.
TEST(RouteError, EveryRuleInOrderWithItsCategoryAndWhetherItIsSent) {
    for (const auto& c : routing_cases()) {
        const ErrorRoute r = route_error(c.text);
        EXPECT_EQ(r.sent, c.sent) << c.text;
        if (c.category) {
            ASSERT_TRUE(r.category.has_value()) << c.text;
            EXPECT_EQ(error_category_text(*r.category), c.category) << c.text;
        } else {
            // The streamed message is built only when the expectation fails, and the category then
            // has a value, so dereferencing it there is sound.
            EXPECT_FALSE(r.category.has_value()) << c.text << " -> " << error_category_text(*r.category);
        }
    }
}

// Walks the enum from 0 up to ErrorCategory::other inclusive. The expected list therefore needs
// other to be the last value and the values to be contiguous; the 24 texts must follow enum order.
TEST(ErrorCategory, TheTwentyFourTexts) {
    std::vector<std::string> texts;
    for (int i = 0; i <= static_cast<int>(ErrorCategory::other); ++i) {
        texts.emplace_back(error_category_text(static_cast<ErrorCategory>(i)));
    }
    EXPECT_THAT(texts, ::testing::ElementsAre(
                           "launcher-selfupdate-not-installed", "launcher-selfupdate-apply-failed",
                           "launcher-selfupdate-check-offline", "launcher-selfupdate-check-failed",
                           "manifest-fetch-timeout", "request-timeout", "connection-reset", "tls-proxy-interference",
                           "download-stream-error", "sha256-mismatch", "manifest-invalid",
                           "rename-destination-permission", "create-file-permission", "create-file-busy",
                           "bad-pathname", "tls-cert-expired", "tls-handshake-failed", "request-send-error",
                           "game-running", "game-exe-missing", "game-spawn-failed", "http-client-error",
                           "http-server-error", "other"));
    // The same release string is expected on every event the sink tests receive.
    EXPECT_EQ(release_name(), "dovra-launcher@1.0.1");
}

// ---- what reaches the tracker --------------------------------------------------------------

class ReportTest : public ::testing::Test {
protected:
    // Resets shared process state so that a hook, a user or a fingerprint left by an earlier test
    // does not leak into this one.
    void SetUp() override {
        test::clear_proxy_variables();
        // An empty hook clears whatever panic hook a previous test or init left behind.
        panic_hook_set({});
        auto hub = tracker::tracker_current_hub();
        // Pops up to 16 scopes that earlier tests may have pushed onto the current hub.
        for (int i = 0; i < 16; ++i) tracker::tracker_pop_scope(*hub);
        tracker::tracker_scope_set_user(*hub, std::nullopt);
        tracker::tracker_scope_set_fingerprint(*hub, {});
    }
    void TearDown() override { panic_hook_set({}); }

    // Waits for the current hub's client to drain its queue. It returns false when the hub has no
    // client or the wait runs past the timeout.
    static bool flush(std::chrono::milliseconds timeout = test::kEventually) {
        auto client = tracker::tracker_hub_client(*tracker::tracker_current_hub());
        return client && tracker::tracker_client_flush(*client, timeout);
    }
};

// Feeds the whole routing table through report_err. Only the cases marked sent must arrive, in
// table order, each with its category as the only fingerprint entry.
TEST_F(ReportTest, SentTextsArriveWithTheirCategoryAsFingerprintAndTheOthersNotAtAll) {
    EnvelopeSink sink;
    auto guard = init_error_reporting(sink.dsn(), std::string(kInstallId));
    std::vector<std::pair<std::string, std::string>> expected;  // message, fingerprint
    for (const auto& c : routing_cases()) {
        // report_err hands back its input unchanged, whether or not the text was sent.
        EXPECT_EQ(report_err(c.text), c.text);
        if (c.sent) expected.emplace_back(c.text, c.category);
        ASSERT_TRUE(flush());  // one at a time, so the queue's bound never drops one
    }
    auto got = sink.envelopes();
    // Unsent texts must leave no envelope, so the count equals the number of sent cases. The
    // per-case flush keeps envelopes in table order for the index match below.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& ev = got[i].event;
        ASSERT_EQ(got[i].problem, "");
        EXPECT_EQ(got[i].message(), expected[i].first);
        // The fingerprint is exactly a one-element array holding the category text, not merged
        // with anything else.
        EXPECT_EQ(ev["fingerprint"], nlohmann::json::array({expected[i].second})) << expected[i].first;
        EXPECT_EQ(ev["level"], "error");
        EXPECT_EQ(ev["user"], nlohmann::json::object({{"id", kInstallId}}));
        EXPECT_EQ(ev["release"], "dovra-launcher@1.0.1");
        EXPECT_EQ(ev["environment"], "Production");
        // The events carry no tags or extra data, only the fields checked above.
        EXPECT_FALSE(ev.contains("tags"));
        EXPECT_FALSE(ev.contains("extra"));
    }
}

// A fingerprint already on the scope must not override report_err's category. report_err must not
// replace the scope's fingerprint either: the plain capture that follows still gets
// "set-by-caller" and the scope's user.
TEST_F(ReportTest, TheFingerprintIsForThatOneEventOnly) {
    EnvelopeSink sink;
    auto guard = init_error_reporting(sink.dsn(), std::string(kInstallId));
    auto hub = tracker::tracker_current_hub();
    tracker::tracker_scope_set_fingerprint(*hub, {"set-by-caller"});
    report_err("SHA256 mismatch for a.pak");
    tracker::tracker_capture_message(*hub, "plain", TrackerLevel::error);
    ASSERT_TRUE(flush());
    auto got = sink.envelopes();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event["fingerprint"], nlohmann::json::array({"sha256-mismatch"}));
    EXPECT_EQ(got[1].event["fingerprint"], nlohmann::json::array({"set-by-caller"}));
    EXPECT_EQ(got[1].event["user"]["id"], kInstallId);
}

// Four threads report 15 texts each at once, so 4 × 15 = 60 envelopes are expected. A category
// computed on one thread must never end up on another thread's event.
TEST_F(ReportTest, ThreadsReportingAtOnceKeepTheirOwnCategories) {
    EnvelopeSink sink;
    auto guard = init_error_reporting(sink.dsn(), std::string(kInstallId));
    const std::vector<std::string> texts = {"SHA256 mismatch for t", "Game executable not found at t",
                                            "HTTP status client error (404 Not Found) for url (t)",
                                            "download stream for t: cut"};
    std::vector<std::thread> threads;
    for (const auto& text : texts) {
        // Capturing text by reference holds because texts outlives every thread, all of which are
        // joined below.
        threads.emplace_back([&text] {
            // The " #i" suffix does not change which rule the text matches, so each message still
            // routes like its base text.
            for (int i = 0; i < 15; ++i) report_err(text + " #" + std::to_string(i));
            tracker::tracker_client_flush(*tracker::tracker_hub_client(*tracker::tracker_current_hub()), test::kEventually);
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(flush());
    auto got = sink.envelopes();
    ASSERT_EQ(got.size(), 60u);
    for (const auto& e : got) {
        const auto route = route_error(e.message());
        // The expected fingerprint is recomputed from the received message itself. An event
        // carrying another thread's category would therefore mismatch.
        EXPECT_EQ(e.event["fingerprint"], nlohmann::json::array({error_category_text(*route.category)})) << e.message();
        EXPECT_EQ(e.event["user"]["id"], kInstallId);
    }
}

// With an empty DSN the hub stays inactive, and report_err still returns each text as given.
TEST_F(ReportTest, WithAnEmptyDsnNothingIsSentAndEveryTextComesBack) {
    auto guard = init_error_reporting("", std::string(kInstallId));
    auto hub = tracker::tracker_current_hub();
    EXPECT_FALSE(tracker::tracker_hub_is_active(*hub));
    for (const auto& c : routing_cases()) EXPECT_EQ(report_err(c.text), c.text);
    // The panic hook chain still runs, and its flush has nothing to wait for.
    std::vector<std::string> seen;
    panic_hook_set([&](std::string_view m) { seen.emplace_back(m); });
    // Puts the flush hook in front of the test's hook. panic_hook_take then returns the whole
    // chain, and calling it runs both.
    install_panic_flush_hook();
    PanicHook hook = panic_hook_take();
    const auto start = Clock::now();
    hook("no tracker");
    EXPECT_LT(Clock::now() - start, 1s);  // far below the 2 s it would wait for a queue
    EXPECT_THAT(seen, ::testing::ElementsAre("no tracker"));
}

TEST_F(ReportTest, WithoutAnInstallIdEventsCarryNoUser) {
    EnvelopeSink sink;
    auto guard = init_error_reporting(sink.dsn(), std::nullopt);
    report_err("Failed to launch x");
    ASSERT_TRUE(flush());
    auto got = sink.envelopes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].event.contains("user"));
}

// ---- panic flush ---------------------------------------------------------------------------

TEST_F(ReportTest, PanicHookCallsThePreviousHookThenWaitsForTheQueue) {
    // The service takes a while to answer: only a flush makes the hook wait for it.
    EnvelopeSink sink([](const ServerRequest& r, ServerConnection& c) {
        // Delays each reply by 150 ms so that an event is still in flight when the hook would
        // otherwise return.
        c.sleep_for(150ms);
        EnvelopeSink::accept(r, c);
    });
    std::vector<std::string> seen;
    panic_hook_set([&](std::string_view m) { seen.emplace_back(m); });
    // The tracker's reporter goes in front of the test's hook, the flush hook in front of both.
    auto guard = init_error_reporting(sink.dsn(), std::string(kInstallId));
    // Takes the chain that init_error_reporting built, holding the flush, the reporter and the
    // test's hook, and calls it as a panic would.
    PanicHook hook = panic_hook_take();
    hook("invariant broken");
    EXPECT_THAT(seen, ::testing::ElementsAre("invariant broken"));
    auto client = tracker::tracker_hub_client(*tracker::tracker_current_hub());
    // A flush with zero wait succeeds only if the queue is already empty, which shows the hook
    // itself waited for the delivery.
    EXPECT_TRUE(tracker::tracker_client_flush(*client, 0ms)) << "the hook returned before the event was sent";
    auto got = sink.envelopes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message(), "invariant broken");
    // A panic is reported at level fatal, unlike the error level used by report_err.
    EXPECT_EQ(got[0].event["level"], "fatal");
}

// The gate holds the service's reply until it is opened, so the hook's flush can only end by
// timing out.
TEST_F(ReportTest, PanicFlushGivesUpAfterItsTimeout) {
    test::Gate gate;
    EnvelopeSink sink([&](const ServerRequest& r, ServerConnection& c) {
        gate.hold(c);
        EnvelopeSink::accept(r, c);
    });
    // The launcher's chain, with a short wait instead of 2 s.
    auto guard = init_error_reporting(sink.dsn(), std::string(kInstallId), 200ms);
    PanicHook hook = panic_hook_take();
    const auto start = Clock::now();
    hook("stuck service");
    const auto waited = Clock::now() - start;
    // With a 200 ms wait the hook must take at least 200 ms and return well before 2 s, although
    // the event is still stuck.
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 1800ms);  // below the launcher's 2 s
    // Opening the gate lets the held request complete, so the final flush can drain the queue
    // before the sink goes away.
    gate.open();
    EXPECT_TRUE(flush());
}

// The probe's exit code and everything it wrote to standard error. exit_code stays -1 when the
// probe could not be started or, on POSIX, did not exit normally.
struct ProbeResult {
    int exit_code = -1;
    std::string err;
};

#ifdef _WIN32
// Converts UTF-8 to UTF-16 in two calls: the first only measures the length, the second fills the
// buffer. Empty input returns early instead of reaching the conversion with a zero length.
std::wstring wide(std::string_view s) {
    std::wstring out;
    if (s.empty()) return out;
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    out.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// One argument of a command line as the C runtime splits it again.
std::wstring quoted(const std::string& arg) {
    std::wstring out;
    dovra::platform::os::win::append_argument(out, wide(arg));
    return out;
}

// Runs the probe with its standard error stream on a pipe.
ProbeResult run_probe(const std::vector<std::string>& args) {
    // The inheritable attribute lets the child receive the pipe's write end as its standard error.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {};
    // Only the write end is meant for the child; the read end is made non-inheritable so only this
    // process holds it.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // The build names the probe by its path on the build machine: it lies beside this program.
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring probe(self, length);
    // Keeps the folder with its trailing separator. For example, "C:\b\report_test.exe" becomes
    // "C:\b\", and the probe's file name is appended to that.
    probe.erase(probe.find_last_of(L"\\/") + 1);
    probe += L"report_panic_probe.exe";
    // The probe path is put in quotes so that a folder with spaces stays one argument.
    std::wstring command = L"\"" + probe + L"\"";
    for (const auto& a : args) command += L" " + quoted(a);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = write_end;
    PROCESS_INFORMATION child{};
    // Inheriting handles (TRUE) is what passes write_end to the child; the child's own input and
    // output streams are this process's.
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
    // The parent closes its copy of the write end at once, whether or not the start succeeded.
    CloseHandle(write_end);
    ProbeResult out;
    if (!started) {
        CloseHandle(read_end);
        return out;
    }
    // Read until the probe has ended and its output is drained, without waiting for the pipe's end
    // (another process started meanwhile may hold the write end); a probe that hangs is ended.
    const auto deadline = Clock::now() + 60s;
    // Output is drained before the process state is checked. Once ended is set, one more pass
    // reads what is left and breaks only when the pipe is empty.
    for (bool ended = false;;) {
        DWORD available = 0;
        // A failed peek, such as a pipe whose writers are all gone, ends the loop; the exit code
        // is still taken below.
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;
        if (available > 0) {
            char buf[4096];
            DWORD n = 0;
            if (!ReadFile(read_end, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) break;
            out.err.append(buf, n);
            continue;
        }
        if (ended) break;
        // Polls the process every 10 ms between empty peeks, so the loop never blocks on the pipe.
        ended = WaitForSingleObject(child.hProcess, 10) == WAIT_OBJECT_0;
        // After 60 s the probe is ended. The next poll then sees it ended, and the loop drains and
        // leaves.
        if (!ended && Clock::now() > deadline) {
            TerminateProcess(child.hProcess, 1);
            ADD_FAILURE() << "the probe did not end";
        }
    }
    CloseHandle(read_end);
    // This wait makes sure the process has ended when the loop was left by a failed peek or read,
    // so the exit code read below is final.
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(child.hProcess, &code)) out.exit_code = static_cast<int>(code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return out;
}
#else
// Runs the probe with its standard error stream on a pipe.
ProbeResult run_probe(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error becomes the pipe's write end, and the child drops the read end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // The probe path also serves as argv[0], followed by DSN, install id, thread and message, as
    // the probe expects.
    std::vector<std::string> all{DOVRA_PANIC_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The child gets this process's environment.
    const int rc = posix_spawn(&pid, DOVRA_PANIC_PROBE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ProbeResult out;
    if (rc != 0) {
        ::close(fds[0]);
        return out;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.err.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit by signal leaves exit_code at -1, so a crash fails the 101 check.
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return out;
}
#endif

// Runs the probe twice, panicking once on the main thread and once on a worker thread. Each run
// must end with 101, name the panic on standard error and deliver exactly one fatal event.
TEST_F(ReportTest, APanicIsReportedAndFlushedBeforeTheProcessEndsWith101) {
    for (const char* where : {"main", "worker"}) {
        SCOPED_TRACE(where);
        EnvelopeSink sink;
        const std::string message = std::string("poisoned lock on the ") + where + " thread";
        // The argument order matches the probe's usage: DSN, install id, main or worker, message.
        auto result = run_probe({sink.dsn(), kInstallId, where, message});
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_THAT(result.err, ::testing::HasSubstr("dovra: panicked: " + message));
        // The process has ended: whatever reached the service was sent before it exited.
        auto got = sink.envelopes();
        // Exactly one envelope must arrive, with the same user, release and environment that
        // report_err's events carry.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].problem, "");
        EXPECT_EQ(got[0].message(), message);
        EXPECT_EQ(got[0].event["level"], "fatal");
        EXPECT_EQ(got[0].event["user"]["id"], kInstallId);
        EXPECT_EQ(got[0].event["release"], "dovra-launcher@1.0.1");
        EXPECT_EQ(got[0].event["environment"], "Production");
    }
}

}  // namespace
}  // namespace dovra::lib
