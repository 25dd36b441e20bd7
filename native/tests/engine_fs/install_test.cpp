// install_release over real folders: its preparation steps, and links that appear while it runs.

#include <limits>

#include "engine_fs/fs_fixture.hpp"
#include "error/error.hpp"
#include "updater/install.hpp"
#include "updater/link_safety.hpp"

namespace dovra::updater::fs_test {
namespace {

// The exact version.json text expected: two-space indented, with the values of the LocalVersion
// that the install helper passes.
const std::string k123 = "{\n  \"version\": \"1.2.3\",\n  \"base_version\": \"1.2.0\"\n}";

std::string outcome(const Res<void>& r) { return r ? std::string() : chain_text(r.error()); }

class Install : public TempDirTest {
protected:
    // Every install in this file records version 1.2.3 on base 1.2.0. Events arrive through the
    // fixture's callback, and the result is returned as text, empty on success.
    std::string install(const fs::path& root, const std::vector<PlannedFile>& rows) {
        auto cb = events.callback();
        return outcome(run(install_release(root, rows, manifest::LocalVersion{"1.2.3", "1.2.0"}, cb)));
    }
    Events events;
    rt::SleepLog log;
};

// Even with no files, the missing parents of the root are created and version.json is written. No
// event is reported and no wait is taken.
TEST_F(Install, AnEmptyPlanCreatesTheRootAndRecordsTheRelease) {
    const fs::path root = dir / "share" / "Dovra";
    EXPECT_EQ(install(root, {}), "");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(read_bytes(root / "version.json"), k123);
    EXPECT_TRUE(events.take().empty());
    EXPECT_TRUE(log.durations().empty());
}

TEST_F(Install, ASizeSumBeyondSixtyFourBitsFailsBeforeTheRootIsMade) {
    const fs::path root = dir / "Dovra";
    const auto row = [](std::string path, std::uint64_t size) {
        return PlannedFile{"http://127.0.0.1:9/" + path, manifest::ManifestFile{path, std::string(64, 'a'), size}};
    };
    // max plus 1 wraps past 64 bits. The sum is checked before anything touches the disk, so the
    // root must still be absent, and the loopback address is never contacted.
    const std::vector<PlannedFile> rows = {row("a.pak", std::numeric_limits<std::uint64_t>::max()), row("b.pak", 1)};
    EXPECT_EQ(install(root, rows), "manifest download size overflow");
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(Install, ARootThatCannotBeCreatedIsReportedWithTheSystemError) {
    write_bytes(dir / "file", "x");
    // A file sits where a parent folder should be, so creation fails with ENOTDIR under the
    // "create install root: " context.
    EXPECT_EQ(install(dir / "file" / "Dovra", {}),
              "create install root: " + test::os_error_text(test::not_a_directory_code, "Not a directory (os error 20)"));
    EXPECT_EQ(read_bytes(dir / "file"), "x");
    // Not retried.
    EXPECT_TRUE(log.durations().empty());
}

TEST_F(Install, ALinkInThePlanIsRefusedBeforeAnythingIsMade) {
    const fs::path root = dir / "Dovra";
    const fs::path outside = dir / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    dir_link(outside, root / "Game");
    // request_count of 0 shows the plan is refused before any download starts.
    FileServer server(Files{{"Game/a.pak", "content"}});
    const std::vector<PlannedFile> rows = {server.row("Game/a.pak")};
    EXPECT_EQ(install(root, rows), std::string(UNSAFE_LINK_IN_TREE));
    EXPECT_EQ(server.request_count(), 0u);
    // Nothing was written through the link into "outside", and no release was recorded.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root / "version.json"));
}

TEST_F(Install, ALinkMadeWhileTheInstallRunsIsRefusedBeforeAnythingGoesThroughIt) {
    struct Case {
        const char* name;
        std::string second;  // the plan's second file
        std::string link;    // made below the root while the first file is served
    };
    const std::vector<Case> cases = {
        {"a folder on the way", "Mods/Textures/b.pak", "Mods"},
        {"the folder of the file", "Mods/b.pak", "Mods"},
        {"the file itself", "b.pak", "b.pak"},
        {"the partial download", "b.pak", "b.pak.dovra_dl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "Mods" cases make a folder link; the others make a file link. The file-link cases
        // are skipped where file links cannot be made.
        const bool to_folder = c.link == "Mods";
        if (!to_folder && !kFileLinks) continue;
        const fs::path root = dir / "Dovra";
        const fs::path outside = dir / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        const std::string a = make_bytes(50'000, 1);
        const std::string b = make_bytes(60'000, 2);
        // The hook fires when a.pak is served. So the link appears after any check done before the
        // downloads, and only a later check can catch it.
        FileServer server(Files{{"a.pak", a}, {c.second, b}}, [&](const std::string& path) {
            if (path != "a.pak") return;
            if (to_folder) {
                dir_link(outside, root / c.link);
            } else {
                file_link(outside / "b.pak", root / c.link);
            }
        });
        const std::vector<PlannedFile> rows = {server.row("a.pak"), server.row(c.second)};
        EXPECT_EQ(install(root, rows), std::string(UNSAFE_LINK_IN_TREE));
        // The first file was fully installed before the refusal.
        EXPECT_EQ(read_bytes(root / "a.pak"), a);
        // The second file was never fetched: the link was seen before anything went through it.
        EXPECT_EQ(server.requests_for(c.second), 0u);
        // On failure, the first entry found in "outside" is printed.
        EXPECT_TRUE(fs::is_empty(outside)) << fs::directory_iterator(outside)->path();
        EXPECT_FALSE(fs::exists(root / "version.json"));
        // The next case starts from nothing: the link went with the tree, what it pointed to stayed.
        remove_all_below(root);
        // Removing the root must not have followed the link into "outside".
        ASSERT_FALSE(fs::exists(root));
        ASSERT_TRUE(fs::is_directory(outside));
        remove_all_below(outside);
    }
}

}  // namespace
}  // namespace dovra::updater::fs_test
