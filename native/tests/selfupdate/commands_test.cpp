// check_launcher_update and apply_launcher_update over the framework, against the tests' fault
// server on loopback, with an installation in a temporary home and stand-ins for the launcher and
// the updater. Pauses run through the runtime's sleep seam.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "crypto/sha256.hpp"
#include "launcher_update/launcher_update.hpp"
#include "lib/report.hpp"
#include "runtime/runtime.hpp"
#include "selfupdate_fixture.hpp"
#include "support/fault_server.hpp"

namespace dovra::selfupdate_test {
namespace {

namespace lu = launcher_update;
namespace rt = platform::runtime;

std::string feed_body(std::string_view version, std::string_view file_name, std::string_view sha256, std::size_t size) {
    return R"({"Assets":[{"PackageId":"dovra-launcher","Version":")" + std::string(version) +
           R"(","Type":"Full","FileName":")" + std::string(file_name) + R"(","SHA1":"","SHA256":")" +
           std::string(sha256) + R"(","Size":)" + std::to_string(size) + R"(,"NotesMarkdown":"","NotesHtml":""}]})";
}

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

    test_support::RecordingReporter reporter_;
    std::vector<int> exit_codes_;
};

// Serves /launcher/releases.linux.json and the package file.
struct Feed {
    std::string body;
    std::string package;
    std::string package_name = "dovra-launcher-1.0.2-full.tar.zst";
    std::atomic<int> feed_requests{0};
    std::atomic<int> package_requests{0};
    std::mutex m;
    std::vector<std::string> targets;

    test::Handler handler() {
        return [this](const test::ServerRequest& req, test::ServerConnection& c) {
            {
                std::lock_guard lock(m);
                targets.push_back(req.target);
            }
            if (req.target.starts_with("/launcher/releases.linux.json?")) {
                ++feed_requests;
                test::respond(c, 200, body, {{"Content-Type", "application/json"}});
            } else if (req.target == "/launcher/" + package_name) {
                ++package_requests;
                test::respond(c, 200, package);
            } else {
                test::respond(c, 404, "not found");
            }
        };
    }
};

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
    EXPECT_EQ(feed.targets[0], "/launcher/releases.linux.json?localVersion=1.0.1&id=dovra-launcher&stagingId=" + staging_id);
    // The id stays the same for the installation.
    ASSERT_TRUE(check(setup(server.url("/launcher"))));
    EXPECT_EQ(feed.targets[1], feed.targets[0]);
}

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
    EXPECT_FALSE(fs::exists(root() / "updater-args.txt"));
}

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
    auto s = setup(server.url("/launcher"));
    s.options.exe_path = dir_ / "home" / "Downloads" / "dovra-launcher";
    auto r = check(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind=auto-locate-failed; "
                                      "locator diagnostics: current_exe_ok=true"))
        << r.error();
    EXPECT_NE(r.error().find("install_root_exists=true, install_root_update_exe_exists=true, current_dir_exists=true, "
                             "install_root_manifest_exists=true, packages_dir_exists=true"),
              std::string::npos)
        << r.error();
    auto a = apply(s);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), r.error());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(sleeps.durations().empty());
    EXPECT_EQ(reporter_.texts(), (std::vector<std::string>{r.error(), a.error()}));
    EXPECT_EQ(lib::route_error(r.error()).category, lib::ErrorCategory::launcher_selfupdate_not_installed);

    // The updater missing from the root.
    fs::remove(root() / "UpdateNix");
    auto missing = check(setup(server.url("/launcher")));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("kind=update-binary-missing; locator diagnostics: current_exe_ok=true, "),
              std::string::npos)
        << missing.error();
}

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
    auto sum = su::read_package_sum(fs::path(package.string() + ".sum"));
    ASSERT_TRUE(sum) << sum.error();
    EXPECT_EQ(sum->version, "1.0.2");
    ASSERT_TRUE(wait_until([&] { return fs::exists(root() / "updater-args.txt"); }));
    const auto args = updater_args();
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[0], "apply");
    EXPECT_EQ(args[1], "--package");
    EXPECT_EQ(args[2], package.string());
    EXPECT_EQ(args[3], "--waitPid");
    EXPECT_EQ(args[4], std::to_string(::getpid()));
    EXPECT_EQ(args[5], "--root");
    EXPECT_EQ(args[6], root().string());
    EXPECT_EQ(args[7], "--packageDir");
    EXPECT_EQ(args[8], (root() / "packages").string());

    // A verified package already there is not fetched again.
    fs::remove(root() / "updater-args.txt");
    ASSERT_TRUE(apply(setup(server.url("/launcher"))));
    EXPECT_EQ(feed.package_requests.load(), 1);
    ASSERT_TRUE(wait_until([&] { return fs::exists(root() / "updater-args.txt"); }));
}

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
    EXPECT_FALSE(fs::exists(root() / "updater-args.txt"));
}

TEST_F(Commands, PackageThatFailedToApplyIsNotTriedAgain) {
    install();
    Feed feed;
    feed.package = "package bytes of 1.0.2";
    const std::string sha = platform::crypto::sha256_hex(feed.package);
    feed.body = feed_body("1.0.2", feed.package_name, sha, feed.package.size());
    put_file(root() / "packages" / (feed.package_name + ".failed"), sha + "\n");
    test::FaultServer server(feed.handler());
    auto a = apply(setup(server.url("/launcher")));
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("failed to apply before"), std::string::npos) << a.error();
    EXPECT_EQ(feed.package_requests.load(), 0);
    EXPECT_TRUE(exit_codes_.empty());
}

class Hook : public HomeTest {};

TEST_F(Hook, LifecycleArgumentsEndTheProcessWithZero) {
    for (std::string arg : {"--updatenix-install", "--updatenix-updated", "--updatenix-obsolete", "--updatenix-uninstall"}) {
        std::string self = "dovra-launcher", version = "1.0.1";
        char* argv[] = {self.data(), arg.data(), version.data(), nullptr};
        std::vector<int> codes;
        auto o = options();
        o.exit_process = [&](int c) { codes.push_back(c); };
        auto hook = su::update_app_hook_new(3, argv, o);
        su::update_app_hook_run(hook);
        EXPECT_EQ(codes, std::vector<int>{0}) << arg;
    }
}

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
    ASSERT_TRUE(wait_until([&] { return fs::exists(root() / "updater-args.txt"); }));
    const auto args = updater_args();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], "apply");
    EXPECT_EQ(args[2], (packages / "new.tar.zst").string());
    EXPECT_FALSE(fs::exists(packages / "old.tar.zst"));
    EXPECT_FALSE(fs::exists(packages / "x.tar.zst.partial"));
    EXPECT_FALSE(fs::exists(root() / "current.staging"));
    EXPECT_TRUE(fs::exists(current() / "dovra-launcher"));

    // Nothing newer waiting: start-up goes on.
    fs::remove(packages / "new.tar.zst");
    codes.clear();
    su::update_app_hook_run(hook);
    EXPECT_TRUE(codes.empty());
}

TEST_F(Hook, UpdaterThatCannotStartIsLoggedAndStartUpGoesOn) {
    install();
    ASSERT_EQ(::chmod((root() / "UpdateNix").c_str(), 0644), 0);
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
    EXPECT_NE(log.find("start-up: start " + (root() / "UpdateNix").string() + ": Permission denied (os error 13)"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace dovra::selfupdate_test
