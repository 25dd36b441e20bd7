// check_launcher_update and apply_launcher_update over the framework, against the tests' fault
// server on loopback, with an installation in a temporary home and stand-ins for the launcher and
// the updater. Pauses run through the runtime's sleep seam.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/sha256.hpp"
#include "launcher_update/launcher_update.hpp"
#include "lib/report.hpp"
#include "runtime/runtime.hpp"
#include "selfupdate_fixture.hpp"
#include "shell/gtk/single_instance.hpp"
#include "support/fault_server.hpp"
#include "support/os_codes.hpp"

namespace dovra::selfupdate_test {
namespace {

namespace lu = launcher_update;
namespace rt = platform::runtime;

// The feed of this system's channel below /launcher.
std::string feed_path() { return "/launcher/releases." + std::string(su::default_channel()) + ".json"; }

// This is the value apply is expected to pass after --waitPid: the id of the process that calls
// it.
long own_process_id() {
#ifdef _WIN32
    return static_cast<long>(::GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

// Builds one release entry as JSON text by concatenation, with values inserted unescaped, so
// callers pass plain versions, names and hex digests. SHA1 and the notes are left empty.
std::string feed_asset(std::string_view version, std::string_view file_name, std::string_view sha256, std::size_t size) {
    return R"({"PackageId":"dovra-launcher","Version":")" + std::string(version) + R"(","Type":"Full","FileName":")" +
           std::string(file_name) + R"(","SHA1":"","SHA256":")" + std::string(sha256) + R"(","Size":)" +
           std::to_string(size) + R"(,"NotesMarkdown":"","NotesHtml":""})";
}

// A feed that lists exactly one asset.
std::string feed_body(std::string_view version, std::string_view file_name, std::string_view sha256, std::size_t size) {
    return R"({"Assets":[)" + feed_asset(version, file_name, sha256, size) + "]}";
}

// Runs each command to its end with block_on on the process-wide runtime. Sleeps are scaled to a
// thousandth, so retry pauses of 2 s take about 2 ms, and the scale is set back before the home is
// torn down.
class Commands : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        rt::set_sleep_scale(0.001);
    }
    void TearDown() override {
        rt::set_sleep_scale(1.0);
        HomeTest::TearDown();
    }

    // exit_process is replaced with a recorder, so an apply that would end the process returns
    // instead and its exit codes can be checked.
    lu::SelfUpdateSetup setup(std::string feed_url) {
        lu::SelfUpdateSetup s{std::move(feed_url), options()};
        s.options.exit_process = [this](int code) { exit_codes_.push_back(code); };
        return s;
    }

    Result<bool, std::string> check(lu::SelfUpdateSetup s) {
        return rt::block_on(lu::check_launcher_update(reporter_.fn(), std::move(s)));
    }
    Result<void, std::string> apply(lu::SelfUpdateSetup s) {
        return rt::block_on(lu::apply_launcher_update(reporter_.fn(), std::move(s)));
    }

    // Every text the commands report, in order, for checking what was reported and how often.
    test_support::RecordingReporter reporter_;
    std::vector<int> exit_codes_;
};

// Serves /launcher/releases.CHANNEL.json (this system's channel) and the package file (in `chunks` pieces with `pause`
// between them, when set).
struct Feed {
    std::string body;
    std::string package;
    std::string package_name = "dovra-launcher-1.0.2-full.tar.zst";
    // 1 sends the package in a single response. Larger values split it into `chunks` writes with
    // `pause` after each one, which keeps a download running long enough for the overlap tests.
    int chunks = 1;
    std::chrono::milliseconds pause{0};
    // These counters and `targets` are written from the server's handler; the counters are atomic
    // and `targets` is guarded by `m`.
    std::atomic<int> feed_requests{0};
    std::atomic<int> package_requests{0};
    std::mutex m;
    std::vector<std::string> targets;

    // Sets the package bytes and a feed that lists them as version 1.0.2 with their true SHA256
    // and size, so a download of it verifies.
    void use_package(std::string bytes) {
        package = std::move(bytes);
        body = feed_body("1.0.2", package_name, platform::crypto::sha256_hex(package), package.size());
    }

    test::Handler handler() {
        return [this](const test::ServerRequest& req, test::ServerConnection& c) {
            {
                std::lock_guard lock(m);
                targets.push_back(req.target);
            }
            // Only a target that starts with the feed path followed by '?' counts as a feed
            // request; a bare feed path falls through to 404.
            if (req.target.starts_with(feed_path() + "?")) {
                ++feed_requests;
                test::respond(c, 200, body, {{"Content-Type", "application/json"}});
            } else if (req.target == "/launcher/" + package_name) {
                ++package_requests;
                if (chunks <= 1) {
                    test::respond(c, 200, package);
                    return;
                }
                // For chunked sending the handler writes the status line and the full
                // Content-Length itself, then the body in pieces. A write or pause that fails ends
                // the handler early.
                if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n")) return;
                // The + 1 rounds the step up, so the body goes out in at most `chunks` pieces. For
                // 400,000 bytes and 40 chunks the step is 10,001, and the 40th piece holds the
                // last 9,961 bytes.
                const std::size_t step = package.size() / static_cast<std::size_t>(chunks) + 1;
                for (std::size_t at = 0; at < package.size(); at += step) {
                    if (!c.write(std::string_view(package).substr(at, step)) || !c.sleep_for(pause)) return;
                }
            } else {
                test::respond(c, 404, "not found");
            }
        };
    }
};

// The first check creates the staging id file, 36 characters long. The query sends the installed
// version 1.0.1, the package id and that id, and the second check sends the same query again.
TEST_F(Commands, NewerReleaseIsTrueAndTheQueryNamesTheInstallation) {
    install();
    Feed feed;
    feed.body = feed_body("1.0.2", "p.tar.zst", std::string(64, 'a'), 10);
    test::FaultServer server(feed.handler());
    auto r = check(setup(server.url("/launcher")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_TRUE(reporter_.texts().empty());
    ASSERT_EQ(feed.targets.size(), 1u);
    const std::string staging_id = slurp(root() / "packages" / ".staging-id");
    EXPECT_EQ(staging_id.size(), 36u);
    EXPECT_EQ(feed.targets[0], feed_path() + "?localVersion=1.0.1&id=dovra-launcher&stagingId=" + staging_id);
    // The id stays the same for the installation.
    ASSERT_TRUE(check(setup(server.url("/launcher"))));
    EXPECT_EQ(feed.targets[1], feed.targets[0]);
}

// An equal version and an empty asset list both answer false. Apply then succeeds without fetching
// the package, exiting or starting the updater.
TEST_F(Commands, NoNewerReleaseIsFalseAndApplyChangesNothing) {
    install();
    Feed feed;
    feed.body = feed_body("1.0.1", "p.tar.zst", std::string(64, 'a'), 10);
    test::FaultServer server(feed.handler());
    auto r = check(setup(server.url("/launcher")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    feed.body = R"({"Assets":[]})";
    r = check(setup(server.url("/launcher")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    auto a = apply(setup(server.url("/launcher")));
    EXPECT_TRUE(a) << a.error();
    EXPECT_EQ(feed.package_requests.load(), 0);
    EXPECT_TRUE(exit_codes_.empty());
    EXPECT_FALSE(fs::exists(updater_record()));
}

// A port with nothing listening makes every attempt fail: three attempts with two 2 s pauses
// between them. The pauses are logged at their requested length although they are scaled to
// milliseconds, and the final text is reported exactly once.
TEST_F(Commands, UnreachableFeedThreeChecksTwoPausesThenOfflineText) {
    install();
    rt::SleepLog sleeps;
    const std::string url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/launcher";
    auto r = check(setup(url));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("launcher self-update check failed after 3 attempts: release feed " + url))
        << r.error();
    EXPECT_EQ(sleeps.durations(), (std::vector<std::chrono::nanoseconds>{2s, 2s}));
    ASSERT_EQ(reporter_.texts(), std::vector<std::string>{r.error()});
    // The client's text rides along, so that the reporter sees a network failure and keeps it back.
    const auto route = lib::route_error(r.error());
    EXPECT_EQ(route.category, lib::ErrorCategory::launcher_selfupdate_check_offline);
    EXPECT_FALSE(route.sent);
}

// A 503 is retried the same three times, but unlike an unreachable feed its text routes as check
// failed and is sent.
TEST_F(Commands, ServerErrorsAreRetriedAndSentAsCheckFailed) {
    install();
    std::atomic<int> calls{0};
    test::FaultServer server([&](const test::ServerRequest&, test::ServerConnection& c) {
        ++calls;
        test::respond(c, 503, "busy");
    });
    rt::SleepLog sleeps;
    auto r = check(setup(server.url("/launcher")));
    ASSERT_FALSE(r);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(sleeps.durations().size(), 2u);
    const auto route = lib::route_error(r.error());
    EXPECT_EQ(route.category, lib::ErrorCategory::launcher_selfupdate_check_failed) << r.error();
    EXPECT_TRUE(route.sent);
}

// The first connection is reset and the second is answered, so only one 2 s pause is taken.
// Nothing is reported because the check succeeded in the end.
TEST_F(Commands, FirstFailureThenSuccessAnswersTheSecondAndReportsNothing) {
    install();
    std::atomic<int> calls{0};
    const std::string body = feed_body("1.0.2", "p.tar.zst", std::string(64, 'a'), 10);
    test::FaultServer server([&](const test::ServerRequest&, test::ServerConnection& c) {
        if (++calls == 1) return c.reset();
        test::respond(c, 200, body);
    });
    rt::SleepLog sleeps;
    auto r = check(setup(server.url("/launcher")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(sleeps.durations(), std::vector<std::chrono::nanoseconds>{2s});
    EXPECT_TRUE(reporter_.texts().empty());
}

TEST_F(Commands, NotInstalledAnswersAtOnceWithoutRetry) {
    // A launcher copied out of its installation.
    install();
    rt::SleepLog sleeps;
    std::atomic<int> calls{0};
    test::FaultServer server([&](const test::ServerRequest&, test::ServerConnection& c) {
        ++calls;
        test::respond(c, 200, "{}");
    });
    // Pointing exe_path at a Downloads folder in the temporary home makes the locator fail while
    // the installation itself exists, as the diagnostics then show.
    auto s = setup(server.url("/launcher"));
    s.options.exe_path = home() / "Downloads" / std::string(su::launcher_exe_name());
    auto r = check(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind=auto-locate-failed; "
                                      "locator diagnostics: current_exe_ok=true"))
        << r.error();
    EXPECT_NE(r.error().find("install_root_exists=true, install_root_update_exe_exists=true, current_dir_exists=true, "
                             "install_root_manifest_exists=true, packages_dir_exists=true"),
              std::string::npos)
        << r.error();
    // apply fails with the very same text; neither command calls the server or sleeps, and each
    // reports its own copy of the text.
    auto a = apply(s);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), r.error());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(sleeps.durations().empty());
    EXPECT_EQ(reporter_.texts(), (std::vector<std::string>{r.error(), a.error()}));
    EXPECT_EQ(lib::route_error(r.error()).category, lib::ErrorCategory::launcher_selfupdate_not_installed);

    // The updater missing from the root.
    fs::remove(updater_exe());
    // With exe_path back inside the installation, the locator now fails on the missing updater
    // binary instead.
    auto missing = check(setup(server.url("/launcher")));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("kind=update-binary-missing; locator diagnostics: current_exe_ok=true, "),
              std::string::npos)
        << missing.error();
}

// The feed names the package route the server serves, with the true digest and size. apply counts
// as a success only because the recorder stands in for ending the process.
TEST_F(Commands, ApplyDownloadsVerifiesAndHandsThePackageToTheUpdater) {
    install();
    Feed feed;
    feed.package = "package bytes of 1.0.2";
    feed.body = feed_body("1.0.2", feed.package_name, platform::crypto::sha256_hex(feed.package), feed.package.size());
    test::FaultServer server(feed.handler());
    auto a = apply(setup(server.url("/launcher")));
    ASSERT_TRUE(a) << a.error();  // the exit callback returned
    EXPECT_EQ(exit_codes_, std::vector<int>{0});
    const fs::path package = root() / "packages" / feed.package_name;
    EXPECT_EQ(slurp(package), feed.package);
    // The .sum file next to the package records the version the package was verified as.
    auto sum = su::read_package_sum(fs::path(package.string() + ".sum"));
    ASSERT_TRUE(sum) << sum.error();
    EXPECT_EQ(sum->version, "1.0.2");
    ASSERT_TRUE(wait_until([&] { return fs::exists(updater_record()); }));
    const auto args = updater_args();
    // Nine arguments: the verb apply, then --package, --waitPid, --root and --packageDir, each
    // followed by its value.
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[0], "apply");
    EXPECT_EQ(args[1], "--package");
    EXPECT_EQ(args[2], package.string());
    EXPECT_EQ(args[3], "--waitPid");
    EXPECT_EQ(args[4], std::to_string(own_process_id()));
    EXPECT_EQ(args[5], "--root");
    EXPECT_EQ(args[6], root().string());
    EXPECT_EQ(args[7], "--packageDir");
    EXPECT_EQ(args[8], (root() / "packages").string());

    // A verified package already there is not fetched again.
    fs::remove(updater_record());
    ASSERT_TRUE(apply(setup(server.url("/launcher"))));
    // Still a single package request across both applies.
    EXPECT_EQ(feed.package_requests.load(), 1);
    ASSERT_TRUE(wait_until([&] { return fs::exists(updater_record()); }));
}

// Three faulty feeds: a wrong digest at the true size, a size 5 bytes larger than the file, and a
// size 5 bytes smaller. Each apply fails with its own text, nothing is handed over, and only the
// staging id is left in packages.
TEST_F(Commands, PackageWhoseDigestOrSizeDiffersIsRefusedAndDeleted) {
    install();
    Feed feed;
    feed.package = "package bytes of 1.0.2";
    struct Case {
        std::string sha256;
        std::size_t size;
        const char* want;
    };
    const Case cases[] = {
        {platform::crypto::sha256_hex(std::string("other bytes")), feed.package.size(), "SHA256 mismatch"},
        {platform::crypto::sha256_hex(feed.package), feed.package.size() + 5, "the feed lists"},
        {platform::crypto::sha256_hex(feed.package), feed.package.size() - 5, "is larger than"},
    };
    test::FaultServer server(feed.handler());
    for (const auto& c : cases) {
        feed.body = feed_body("1.0.2", feed.package_name, c.sha256, c.size);
        auto a = apply(setup(server.url("/launcher")));
        ASSERT_FALSE(a);
        EXPECT_TRUE(a.error().starts_with("launcher self-update apply failed: package " + feed.package_name)) << a.error();
        EXPECT_NE(a.error().find(c.want), std::string::npos) << a.error();
        EXPECT_EQ(lib::route_error(a.error()).category, lib::ErrorCategory::launcher_selfupdate_apply_failed);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(root() / "packages")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{".staging-id"});
    }
    EXPECT_TRUE(exit_codes_.empty());
    EXPECT_FALSE(fs::exists(updater_record()));
}

TEST_F(Commands, ReleaseThatFailedToApplyIsNotOfferedAndItsFailureIsReportedOnce) {
    install();
    Feed feed;
    feed.use_package("package bytes of 1.0.2");
    const std::string sha = platform::crypto::sha256_hex(feed.package);
    const fs::path marker = root() / "packages" / (feed.package_name + ".failed");
    // As the updater notes it.
    put_file(marker, sha + "\nthe package holds no launcher dovra-launcher\n");
    test::FaultServer server(feed.handler());
    const std::string reported = "launcher self-update apply failed: package " + feed.package_name +
                                 " version 1.0.2 failed to apply: the package holds no launcher dovra-launcher";
    // In each of three rounds, the check finds the listed release's digest in the marker, offers
    // nothing and reports the failure text only once in all. apply changes nothing, and nothing is
    // downloaded.
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        auto r = check(setup(server.url("/launcher")));
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(*r);
        EXPECT_EQ(reporter_.texts(), std::vector<std::string>{reported});
        auto a = apply(setup(server.url("/launcher")));
        EXPECT_TRUE(a) << a.error();
    }
    EXPECT_EQ(lib::route_error(reported).category, lib::ErrorCategory::launcher_selfupdate_apply_failed);
    EXPECT_EQ(feed.package_requests.load(), 0);
    EXPECT_TRUE(exit_codes_.empty());

    // The download still refuses it when asked directly.
    auto manager = su::update_manager_new(server.url("/launcher"), options());
    ASSERT_TRUE(manager);
    auto feed_check = su::parse_release_feed(feed.body);
    ASSERT_TRUE(feed_check);
    const auto direct = su::update_manager_download(*manager, {feed_check->assets[0], {}, {}});
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().detail.find("failed to apply before"), std::string::npos) << direct.error().detail;

    // A marker of another build of that file holds nothing back; a newer release is offered past
    // a held-back one, whose failure is reported by that check.
    put_file(marker, std::string(64, 'b') + "\nother\n");
    // The marker now names another digest, so the same release is offered again.
    auto other = check(setup(server.url("/launcher")));
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(*other);
    // The marker keeps the digest but no text, and its .noted file is removed so the failure
    // counts as not yet reported. The feed also lists the installed 1.0.1.
    put_file(marker, sha + "\n");
    fs::remove(marker.string() + ".noted");
    feed.body = R"({"Assets":[)" + feed_asset("1.0.2", feed.package_name, sha, feed.package.size()) + "," +
                feed_asset("1.0.1", "old.tar.zst", std::string(64, 'c'), 5) + "]}";
    auto again = check(setup(server.url("/launcher")));
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    // With no text in the marker, the report points to the updater's log file instead.
    ASSERT_EQ(reporter_.texts().size(), 2u);
    EXPECT_EQ(reporter_.texts()[1], "launcher self-update apply failed: package " + feed.package_name +
                                        " version 1.0.2 failed to apply: see UpdateNix.log");
}

// 1.0.3 has a .failed marker with its own digest, so the check skips it and reports its failure
// but still offers 1.0.2, which apply then hands to the updater.
TEST_F(Commands, NewerReleaseIsOfferedPastOneThatFailedToApply) {
    install();
    Feed feed;
    feed.package = "package bytes of 1.0.2";
    const std::string good = platform::crypto::sha256_hex(feed.package);
    const std::string bad = std::string(64, 'd');
    feed.body = R"({"Assets":[)" + feed_asset("1.0.2", feed.package_name, good, feed.package.size()) + "," +
                feed_asset("1.0.3", "dovra-launcher-1.0.3-full.tar.zst", bad, 9) + "]}";
    put_file(root() / "packages" / "dovra-launcher-1.0.3-full.tar.zst.failed", bad + "\nbroken\n");
    test::FaultServer server(feed.handler());
    auto r = check(setup(server.url("/launcher")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(reporter_.texts(), std::vector<std::string>{"launcher self-update apply failed: package "
                                                          "dovra-launcher-1.0.3-full.tar.zst version 1.0.3 failed to "
                                                          "apply: broken"});
    auto a = apply(setup(server.url("/launcher")));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(exit_codes_, std::vector<int>{0});
    ASSERT_TRUE(wait_until([&] { return fs::exists(updater_record()); }));
    EXPECT_EQ(updater_args().at(2), (root() / "packages" / feed.package_name).string());
}

// After the updater found the installation in use it starts the launcher again with the deferred
// argument: that start neither hands the package over at start-up nor offers it to the page (which
// would apply it at once, to be refused again); the next start does both.
TEST_F(Commands, StartAfterAnInUseRefusalLeavesThatPackageForTheNextStart) {
    install();
    Feed feed;
    feed.use_package("package bytes of 1.0.2");
    const std::string sha = platform::crypto::sha256_hex(feed.package);
    const fs::path package = root() / "packages" / feed.package_name;
    put_file(package, feed.package);
    ASSERT_TRUE(su::write_package_sum(fs::path(package.string() + ".sum"), {"1.0.2", feed.package.size(), sha}));
    // As the updater notes it.
    put_file(package.string() + ".in-use", sha + "\n1\n");
    test::FaultServer server(feed.handler());

    // argv ends in a null pointer like a real one. The strings live in locals because argv holds
    // pointers into their buffers.
    std::string self = "dovra-launcher", deferred(su::DEFERRED_ARG);
    char* argv[] = {self.data(), deferred.data(), nullptr};
    std::vector<int> codes;
    auto o = options();
    o.exit_process = [&](int c) { codes.push_back(c); };
    // argc 2 takes in the deferred argument. This start must neither exit nor start the updater,
    // and it keeps the package and logs that it waits.
    auto hook = su::update_app_hook_new(2, argv, o);
    su::update_app_hook_run(hook);
    EXPECT_TRUE(codes.empty());
    EXPECT_FALSE(fs::exists(updater_record()));
    EXPECT_TRUE(fs::exists(package));
    EXPECT_NE(slurp(root() / "UpdateNix.log").find("waits for a later start"), std::string::npos);
    // The check in that same start offers nothing and reports nothing, since the refusal is not a
    // failure.
    auto r = check(setup(server.url("/launcher")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << "offered again in the start the refusal restarted";
    EXPECT_TRUE(reporter_.texts().empty()) << "not a failure: nothing is reported";

    // The next start.
    auto next = su::update_app_hook_new(1, argv, o);
    su::update_app_hook_run(next);
    EXPECT_EQ(codes, std::vector<int>{0});
    ASSERT_TRUE(wait_until([&] { return fs::exists(updater_record()); }));
    EXPECT_EQ(updater_args().at(2), package.string());
    auto again = check(setup(server.url("/launcher")));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
    EXPECT_TRUE(reporter_.texts().empty());
}

// Downloads that overlap: a second start's hook, and a second download in the same process.
class Overlap : public Commands {
protected:
    // The package is at least 400,000 bytes and is sent in 40 pieces with a 15 ms pause after
    // each, so the download is still running when a second start or download begins.
    void SetUp() override {
        Commands::SetUp();
        install();
        std::string bytes;
        for (int i = 0; bytes.size() < 400000; ++i) bytes += "chunk " + std::to_string(i) + " of the package\n";
        feed_.use_package(std::move(bytes));
        feed_.chunks = 40;
        feed_.pause = 15ms;
        server_ = std::make_unique<test::FaultServer>(feed_.handler());
    }

    // Builds the update from the feed's first asset. This uses EXPECT rather than ASSERT because
    // gtest's ASSERT cannot be used in a function that returns a value.
    su::AvailableLauncherUpdate update() {
        auto f = su::parse_release_feed(feed_.body);
        EXPECT_TRUE(f);
        return {f->assets.at(0), {}, {}};
    }

    // A download on its own thread; its result once joined.
    struct Running {
        std::thread thread;
        std::optional<su::SuResult<fs::path>> result;
        // Joining here means a test that stops early never destroys a joinable std::thread, which
        // would call std::terminate.
        ~Running() {
            if (thread.joinable()) thread.join();
        }
    };
    // Each download makes its own update manager on its own thread. If making the manager fails,
    // the ASSERT returns from the lambda and r.result stays empty.
    void start_download(Running& r) {
        r.thread = std::thread([this, &r] {
            auto manager = su::update_manager_new(server_->url("/launcher"), options());
            ASSERT_TRUE(manager);
            r.result.emplace(su::update_manager_download(*manager, update()));
        });
    }

    fs::path partial() const { return root() / "packages" / (feed_.package_name + ".partial"); }
    fs::path target() const { return root() / "packages" / feed_.package_name; }

    // A missing file makes file_size return its error value, which is nonzero, so ec has to be
    // checked as well as the size.
    bool download_under_way() const {
        std::error_code ec;
        return fs::file_size(partial(), ec) > 0 && !ec;
    }

    // Joining first means the result is read only after the thread has written it. A finished
    // download leaves the target holding the package bytes and no .partial file.
    void expect_downloaded(Running& r) {
        r.thread.join();
        ASSERT_TRUE(r.result);
        ASSERT_TRUE(*r.result) << r.result->error().detail;
        EXPECT_EQ(**r.result, target());
        EXPECT_EQ(slurp(target()), feed_.package);
        EXPECT_FALSE(fs::exists(partial()));
    }

    Feed feed_;
    std::unique_ptr<test::FaultServer> server_;
};

// A .partial from another run is planted. The second start's hook must leave it while a download
// runs, and a later run of the same hook, with no download running, removes it.
TEST_F(Overlap, SecondStartDuringADownloadLeavesItsPartialFile) {
    put_file(root() / "packages" / "left-over.tar.zst.partial", "from a run that was killed");
    Running first;
    start_download(first);
    ASSERT_TRUE(wait_until([&] { return download_under_way(); }));
    // The second start's hook: nothing of the running download is touched, nothing handed over.
    std::vector<int> codes;
    auto o = options();
    o.exit_process = [&](int c) { codes.push_back(c); };
    std::string self = "dovra-launcher";
    char* argv[] = {self.data(), nullptr};
    auto hook = su::update_app_hook_new(1, argv, o);
    su::update_app_hook_run(hook);
    EXPECT_TRUE(codes.empty());
    EXPECT_TRUE(download_under_way()) << "the hook ended before the download";
    expect_downloaded(first);
    EXPECT_TRUE(fs::exists(root() / "packages" / "left-over.tar.zst.partial"));
    // With no download running the next start cleans it.
    su::update_app_hook_run(hook);
    EXPECT_FALSE(fs::exists(root() / "packages" / "left-over.tar.zst.partial"));
    EXPECT_EQ(feed_.package_requests.load(), 1);
}

// The second download begins while the first writes its .partial. Both end at the same target with
// one package request and a .sum holding the package's digest.
TEST_F(Overlap, TwoDownloadsAtOnceWriteOnePartialFileAndFetchOnce) {
    Running first, second;
    start_download(first);
    ASSERT_TRUE(wait_until([&] { return download_under_way(); }));
    start_download(second);
    expect_downloaded(first);
    expect_downloaded(second);
    EXPECT_EQ(feed_.package_requests.load(), 1) << "the second uses the package the first verified";
    auto sum = su::read_package_sum(fs::path(target().string() + ".sum"));
    ASSERT_TRUE(sum) << sum.error();
    EXPECT_EQ(sum->sha256, platform::crypto::sha256_hex(feed_.package));
}

class Hook : public HomeTest {
protected:
    // Lets filesystem calls that may fail be made without throwing.
    std::error_code ec_;
};

// A .partial file is planted before each argument; whether it is removed shows whether the usual
// start-up work ran. The four ending arguments exit with 0 and leave it, while firstrun goes on
// and removes it.
TEST_F(Hook, LifecycleArgumentsEndTheProcessWithZeroAFirstRunStartsAsUsual) {
    install();
    struct Case {
        std::string arg;
        bool ends;
    };
    for (Case c : {Case{"--updatenix-install", true}, Case{"--updatenix-updated", true},
                   Case{"--updatenix-obsolete", true}, Case{"--updatenix-uninstall", true},
                   Case{"--updatenix-firstrun", false}}) {
        put_file(root() / "packages" / "x.tar.zst.partial", "half");
        std::string self = "dovra-launcher", version = "1.0.1";
        char* argv[] = {self.data(), c.arg.data(), version.data(), nullptr};
        std::vector<int> codes;
        auto o = options();
        o.exit_process = [&](int code) { codes.push_back(code); };
        auto hook = su::update_app_hook_new(3, argv, o);
        su::update_app_hook_run(hook);
        EXPECT_EQ(codes, c.ends ? std::vector<int>{0} : std::vector<int>{}) << c.arg;
        // The usual start-up work is done only by a start that goes on.
        EXPECT_EQ(fs::exists(root() / "packages" / "x.tar.zst.partial"), c.ends) << c.arg;
    }
}

// install() is not called, so the root does not exist, and the hook must return without creating
// it.
TEST_F(Hook, OutsideAnInstallationItReturnsAndTouchesNothing) {
    std::string self = "dovra-launcher", other = "--automation";
    char* argv[] = {self.data(), other.data(), nullptr};
    std::vector<int> codes;
    auto o = options();
    o.exit_process = [&](int c) { codes.push_back(c); };
    auto hook = su::update_app_hook_new(2, argv, o);
    su::update_app_hook_run(hook);
    EXPECT_TRUE(codes.empty());
    EXPECT_FALSE(fs::exists(root()));
}

// The packages folder holds a verified newer package, an older one, one whose .sum lists a digest
// its bytes do not have, a staging folder and a .partial. Only the verified newer package is
// handed over; the older one, the .partial and the staging folder are removed, and the launcher
// stays.
TEST_F(Hook, VerifiedNewerPackageIsAppliedAtStartOlderOnesAreDropped) {
    install();
    const fs::path packages = root() / "packages";
    put_file(packages / "new.tar.zst", "new package");
    ASSERT_TRUE(su::write_package_sum(packages / "new.tar.zst.sum",
                                      {"1.0.2", 11, platform::crypto::sha256_hex(std::string("new package"))}));
    put_file(packages / "old.tar.zst", "old package");
    ASSERT_TRUE(su::write_package_sum(packages / "old.tar.zst.sum",
                                      {"1.0.1", 11, platform::crypto::sha256_hex(std::string("old package"))}));
    put_file(packages / "broken.tar.zst", "tampered");
    ASSERT_TRUE(su::write_package_sum(packages / "broken.tar.zst.sum", {"1.0.3", 8, std::string(64, '0')}));
    fs::create_directories(root() / "current.staging" / "left");
    put_file(packages / "x.tar.zst.partial", "half");

    std::vector<int> codes;
    auto o = options();
    o.exit_process = [&](int c) { codes.push_back(c); };
    std::string self = "dovra-launcher";
    char* argv[] = {self.data(), nullptr};
    auto hook = su::update_app_hook_new(1, argv, o);
    su::update_app_hook_run(hook);
    EXPECT_EQ(codes, std::vector<int>{0});
    ASSERT_TRUE(wait_until([&] { return fs::exists(updater_record()); }));
    const auto args = updater_args();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], "apply");
    EXPECT_EQ(args[2], (packages / "new.tar.zst").string());
    EXPECT_FALSE(fs::exists(packages / "old.tar.zst"));
    EXPECT_FALSE(fs::exists(packages / "x.tar.zst.partial"));
    EXPECT_FALSE(fs::exists(root() / "current.staging"));
    EXPECT_TRUE(fs::exists(launcher_exe()));

    // Nothing newer waiting: start-up goes on.
    fs::remove(packages / "new.tar.zst");
    codes.clear();
    su::update_app_hook_run(hook);
    EXPECT_TRUE(codes.empty());
}

#ifndef _WIN32
// The GTK guard's lock folders; the Win32 guard's mutex has its case in the Update.exe tests.
// A start while another launcher runs is a second instance, which the guard ends in a moment; the
// running one holds "current". Its hook leaves the package for a later start, wherever the guard
// took its lock (the real guard, in each of its folders in turn).
TEST_F(Hook, PackageWaitsWhileAnotherLauncherRuns) {
    struct Case {
        const char* where;
        std::string runtime_dir, tmp_dir, cache_dir;  // empty: unset
        fs::path lock;
    };
    // The process id in the identifier keeps this test's lock apart from that of any other process
    // running the test.
    const std::string id = "com.dovra.test-" + std::to_string(::getpid()) + "-hook";
    const std::string uid = std::to_string(static_cast<unsigned long>(::getuid()));
    // A plain file given as TMPDIR cannot hold the lock folder, so in the third case the guard
    // falls through to the cache folder.
    const fs::path not_a_folder = dir_ / "file";
    put_file(not_a_folder, "");
    const Case cases[] = {
        {"runtime folder", (dir_ / "run").string(), (dir_ / "tmp").string(), (dir_ / "cache").string(),
         dir_ / "run" / (id + ".lock")},
        {"temporary folder", "", (dir_ / "tmp").string(), (dir_ / "cache").string(),
         dir_ / "tmp" / ("dovra-" + uid) / (id + ".lock")},
        {"cache folder", "", not_a_folder.string(), (dir_ / "cache").string(), dir_ / "cache" / "dovra-instance" / (id + ".lock")},
    };
    const char* names[] = {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_CACHE_HOME"};
    // The three variables are saved here and set back after the cases.
    std::vector<std::optional<std::string>> saved;
    for (const char* n : names) saved.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
    install();
    fs::create_directories(dir_ / "run", ec_);
    ::chmod((dir_ / "run").c_str(), 0700);
    const fs::path packages = root() / "packages";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const std::string* values[] = {&c.runtime_dir, &c.tmp_dir, &c.cache_dir};
        // An empty value unsets the variable, so the guard has to look past it.
        for (int i = 0; i < 3; ++i) {
            if (values[i]->empty()) {
                ::unsetenv(names[i]);
            } else {
                ::setenv(names[i], values[i]->c_str(), 1);
            }
        }
        put_file(packages / "new.tar.zst", "new package");
        ASSERT_TRUE(su::write_package_sum(packages / "new.tar.zst.sum",
                                          {"1.0.2", 11, platform::crypto::sha256_hex(std::string("new package"))}));
        fs::remove(updater_record(), ec_);
        std::vector<int> codes;
        auto o = options();
        o.exit_process = [&](int code) { codes.push_back(code); };
        o.instance_identifier = id;
        std::string self = "dovra-launcher";
        char* argv[] = {self.data(), nullptr};
        auto hook = su::update_app_hook_new(1, argv, o);
        {
            // While this guard holds the lock in the current case's folder, the hook sees another
            // launcher running and leaves the package in place.
            platform::shell::gtk::InstanceGuard guard;
            std::string error;
            ASSERT_EQ(platform::shell::gtk::acquire_instance(id, "", guard, error), platform::shell::InstanceOutcome::first);
            ASSERT_TRUE(fs::exists(c.lock)) << "the guard took its lock elsewhere: " << error;
            su::update_app_hook_run(hook);
            EXPECT_TRUE(codes.empty());
            EXPECT_TRUE(fs::exists(packages / "new.tar.zst"));
            EXPECT_NE(slurp(root() / "UpdateNix.log").find("another launcher runs"), std::string::npos);
        }
        // Once it has ended, the next start hands the package over.
        su::update_app_hook_run(hook);
        EXPECT_EQ(codes, std::vector<int>{0});
        EXPECT_TRUE(wait_until([&] { return fs::exists(updater_record()); }));
    }
    for (int i = 0; i < 3; ++i) {
        if (saved[i]) {
            ::setenv(names[i], saved[i]->c_str(), 1);
        } else {
            ::unsetenv(names[i]);
        }
    }
}
#endif

// make_updater_unstartable returns the OS code the start then fails with. The log line carries the
// updater path and that code's text, and start-up goes on without exiting.
TEST_F(Hook, UpdaterThatCannotStartIsLoggedAndStartUpGoesOn) {
    install();
    const int refused = make_updater_unstartable();
    const fs::path packages = root() / "packages";
    put_file(packages / "new.tar.zst", "new package");
    ASSERT_TRUE(su::write_package_sum(packages / "new.tar.zst.sum",
                                      {"1.0.2", 11, platform::crypto::sha256_hex(std::string("new package"))}));
    std::vector<int> codes;
    auto o = options();
    o.exit_process = [&](int c) { codes.push_back(c); };
    std::string self = "dovra-launcher";
    char* argv[] = {self.data(), nullptr};
    auto hook = su::update_app_hook_new(1, argv, o);
    su::update_app_hook_run(hook);
    EXPECT_TRUE(codes.empty());
    const std::string log = slurp(root() / "UpdateNix.log");
    EXPECT_NE(log.find("start-up: start " + updater_exe().string() + ": " +
                       test::os_error_text(refused, "Permission denied (os error 13)")),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace dovra::selfupdate_test
