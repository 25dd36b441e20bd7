// The game status commands: local_info from the install folder alone, check_for_updates against
// an update server on loopback, and the cached manifest they leave behind.

#include <gmock/gmock.h>

#include "lib/status.hpp"
#include "net_fixture.hpp"

namespace dovra::lib_test {
namespace {

using lib::LocalInfo;
using lib::UpdateStatus;
using testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// local_info

struct LocalCase {
    const char* name;
    std::optional<std::string> version_file;  // none: no version.json
    bool exe;                                 // the game executable is there
    LocalInfo expected;
};

class LocalInfoTest : public HomeTest, public testing::WithParamInterface<LocalCase> {};

// Only the presence of the executable and the content of version.json vary between cases.
TEST_P(LocalInfoTest, FromTheInstallFolder) {
    if (GetParam().version_file) put_file(root() / "version.json", *GetParam().version_file);
    if (GetParam().exe) put_file(exe(), "MZ");
    const LocalInfo info = lib::local_info();
    EXPECT_EQ(info.installed, GetParam().expected.installed);
    EXPECT_EQ(info.version, GetParam().expected.version);
}

// installed needs both a non-empty version and the executable. The version still shows when the
// executable is gone, but a version.json whose version is not a string reads as if there were no
// file.
INSTANTIATE_TEST_SUITE_P(
    Folders, LocalInfoTest,
    testing::Values(LocalCase{"Installed", version_json("1.2.0", "1.2.0"), true, {true, "1.2.0"}},
                    LocalCase{"ExecutableDeleted", version_json("1.2.0", "1.2.0"), false, {false, "1.2.0"}},
                    LocalCase{"EmptyVersion", version_json("", "1.2.0"), true, {false, ""}},
                    LocalCase{"NoVersionFile", std::nullopt, true, {false, ""}},
                    LocalCase{"UnreadableVersionFile", "{\"version\": 1}", true, {false, ""}},
                    LocalCase{"NothingInstalled", std::nullopt, false, {false, ""}}),
    [](const testing::TestParamInfo<LocalCase>& p) { return std::string(p.param.name); });

TEST_F(HomeTest, LocalInfoWithoutKnownFolder) {
    put_file(root() / "version.json", version_json("1.2.0", "1.2.0"));
    put_file(exe(), "MZ");
    // With no known folder the same files are not found, so both fields keep their defaults.
    no_known_folder();
    const LocalInfo info = lib::local_info();
    EXPECT_FALSE(info.installed);
    EXPECT_EQ(info.version, "");
}

// Output is compact, with keys in declaration order. A default LocalInfo serializes as false and
// an empty version.
TEST(StatusJson, CompactObjectsWithKeysInOrder) {
    EXPECT_EQ(lib::serialize_local_info({true, "1.2.0"}), R"({"installed":true,"version":"1.2.0"})");
    EXPECT_EQ(lib::serialize_local_info({}), R"({"installed":false,"version":""})");
    EXPECT_EQ(lib::serialize_update_status({false, "none", "1.2.0"}),
              R"({"up_to_date":false,"local_version":"none","remote_version":"1.2.0"})");
}

// ---------------------------------------------------------------------------------------------
// check_for_updates

struct CheckCase {
    const char* name;
    std::optional<std::string> version_file;
    std::string remote;
    UpdateStatus expected;
};

class CheckForUpdates : public NetTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(CheckForUpdates, ComparesWholeVersionTextsAndCachesTheManifest) {
    const auto& c = GetParam();
    if (c.version_file) put_file(root() / "version.json", *c.version_file);
    Manifest m = small_release(c.remote).manifest;
    // The answer compares only version texts, so a remote base that differs from every local base
    // changes nothing.
    m.base_version = "1.0.0";  // plays no part in the answer
    server().set_manifest(m);

    lib::CachedManifest cache;
    // run drives the task to its end, and reporter_ collects what the command reports. A
    // successful check reports nothing and caches the fetched manifest.
    auto status = run(lib::check_for_updates(cache, reporter_.fn(), server().urls()));
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(lib::serialize_update_status(*status), lib::serialize_update_status(c.expected));
    EXPECT_EQ(cache.peek(), m);
    EXPECT_TRUE(reporter_.texts().empty());
}

// Versions compare as whole texts. 1.2.10 and 1.2.9 differ, so the higher local version is still
// not up to date, and a trailing space is kept. A missing or unreadable version.json reports local
// 'none', and a file whose version is literally 'none' is still not up to date.
INSTANTIATE_TEST_SUITE_P(
    Versions, CheckForUpdates,
    testing::Values(CheckCase{"NoVersionFile", std::nullopt, "1.2.0", {false, "none", "1.2.0"}},
                    CheckCase{"Equal", version_json("1.2.0", "1.2.0"), "1.2.0", {true, "1.2.0", "1.2.0"}},
                    CheckCase{"EqualOtherBase", version_json("1.2.0", "0.9.0"), "1.2.0", {true, "1.2.0", "1.2.0"}},
                    CheckCase{"HigherLocal", version_json("1.2.10", "1.2.0"), "1.2.9", {false, "1.2.10", "1.2.9"}},
                    CheckCase{"LowerLocal", version_json("1.2.3", "1.2.0"), "1.2.4", {false, "1.2.3", "1.2.4"}},
                    CheckCase{"NotTrimmed", version_json("1.2.0 ", "1.2.0"), "1.2.0", {false, "1.2.0 ", "1.2.0"}},
                    CheckCase{"LocalNamedNone", version_json("none", "none"), "1.2.0", {false, "none", "1.2.0"}},
                    CheckCase{"EmptyLocal", version_json("", "1.2.0"), "1.2.0", {false, "", "1.2.0"}},
                    CheckCase{"UnreadableVersionFile", "{\"version\":\"1.2.0\"}", "1.2.0", {false, "none", "1.2.0"}}),
    [](const testing::TestParamInfo<CheckCase>& p) { return std::string(p.param.name); });

// The later failed fetch returns the HTTP error text, reports that same text once, and keeps the
// manifest cached by the first check.
TEST_F(NetTest, FailedCheckIsReportedAndLeavesTheCachedManifest) {
    const Manifest first = small_release("1.2.0").manifest;
    server().set_manifest(first);
    lib::CachedManifest cache;
    ASSERT_TRUE(run(lib::check_for_updates(cache, reporter_.fn(), server().urls())).ok());

    server().set_manifest_status(404);
    auto status = run(lib::check_for_updates(cache, reporter_.fn(), server().urls()));
    ASSERT_FALSE(status.ok());
    const std::string url = server().urls().manifest_url;
    // The expected text names the status and the manifest URL from the server's own URL set.
    EXPECT_EQ(status.error(), "HTTP status client error (404 Not Found) for url (" + url + ")");
    EXPECT_EQ(reporter_.texts(), std::vector<std::string>{status.error()});
    EXPECT_EQ(cache.peek(), first);
}

// A manifest that breaks a field rule is reported with the fetch context in front, and nothing is
// cached.
TEST_F(NetTest, InvalidManifestIsReportedWithItsChainText) {
    Manifest bad = small_release("1.2.0").manifest;
    bad.base.files[0].sha256 = "not-a-digest";
    server().set_manifest(bad);
    lib::CachedManifest cache;
    auto status = run(lib::check_for_updates(cache, reporter_.fn(), server().urls()));
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error(), StartsWith("Failed to parse manifest.json: "));
    EXPECT_EQ(reporter_.texts(), std::vector<std::string>{status.error()});
    EXPECT_EQ(cache.peek(), std::nullopt);
}

// Without a known folder the check fails before any request reaches the server, and the failure is
// still reported.
TEST_F(NetTest, CheckWithoutKnownFolderSendsNoRequest) {
    server().set_manifest(small_release("1.2.0").manifest);
    no_known_folder();
    lib::CachedManifest cache;
    auto status = run(lib::check_for_updates(cache, reporter_.fn(), server().urls()));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Cannot determine local app data directory");
    EXPECT_EQ(reporter_.texts(), std::vector<std::string>{status.error()});
    EXPECT_EQ(server().requests().size(), 0u);
    EXPECT_EQ(cache.peek(), std::nullopt);
}

}  // namespace
}  // namespace dovra::lib_test
