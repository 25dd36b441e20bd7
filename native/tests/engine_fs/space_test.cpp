// Free space before an install, and a disk that fills up while one runs, on small tmpfs volumes.

#include <limits>
#include <optional>

#include "engine_fs/fs_fixture.hpp"
#include "error/error.hpp"
#include "os/folders.hpp"
#include "support/locale_test.hpp"
#include "updater/install.hpp"
#include "updater/verify.hpp"

namespace dovra::updater::fs_test {
namespace {

struct SizeCase {
    std::uint64_t n;
    const char* text;
};

std::vector<SizeCase> size_cases() {
    return {
        {0, "0 KB"},
        {999, "0 KB"},
        {1'000, "1 KB"},
        {999'999, "999 KB"},
        {1'000'000, "1 MB"},
        {999'999'999, "999 MB"},
        {1'000'000'000, "1.0 GB"},
        {1'250'000'000, "1.2 GB"},  // a tie, to the even digit
        {1'050'000'000, "1.1 GB"},
        {12'345'678'901, "12.3 GB"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073.7 GB"},
    };
}

TEST(FormatSize, DecimalUnits) {
    for (const auto& c : size_cases()) EXPECT_EQ(format_size(c.n), c.text) << c.n;
}

// The window toolkit sets the process locale from the environment; the text keeps its point.
TEST(FormatSize, DecimalPointUnderACommaLocale) {
    DOVRA_UNDER_COMMA_LOCALE_OR_SKIP(locale);
    for (const auto& c : size_cases()) EXPECT_EQ(format_size(c.n), c.text) << c.n;
}

using NearestExistingAncestor = TempDirTest;

TEST_F(NearestExistingAncestor, FirstPathWhoseMetadataCanBeRead) {
    ENGINE_FS_FILE_LINKS_OR_SKIP();
    write_bytes(dir / "file", "x");
    dir_link(dir / "gone", dir / "dangling");
    EXPECT_EQ(nearest_existing_ancestor(dir), dir);
    EXPECT_EQ(nearest_existing_ancestor(dir / "a" / "b" / "Dovra"), dir);
    EXPECT_EQ(nearest_existing_ancestor(dir / "file"), dir / "file");
    EXPECT_EQ(nearest_existing_ancestor(dir / "file" / "Dovra"), dir / "file");
    // Links are followed: a dangling one does not count.
    EXPECT_EQ(nearest_existing_ancestor(dir / "dangling" / "Dovra"), dir);
    EXPECT_EQ(nearest_existing_ancestor("/"), fs::path("/"));
}

// A plan row for a file that nobody serves: these tests never get as far as a request.
PlannedFile unserved(std::string path, std::uint64_t size) {
    return PlannedFile{"http://127.0.0.1:9/" + path, manifest::ManifestFile{path, std::string(64, 'a'), size}};
}

std::string outcome(const Res<void>& r) { return r ? std::string() : chain_text(r.error()); }

class FreeSpace : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        vol = dir / "vol";
    }
    std::uint64_t free_bytes() {
        auto f = platform::os::volume_free_space(vol);
        EXPECT_TRUE(f.ok());
        return f ? *f : 0;
    }
    fs::path vol;
};

// Also under a locale with a decimal comma, which the window toolkit sets from the environment.
class FreeSpaceRefused : public FreeSpace, public testing::WithParamInterface<bool> {};

TEST_P(FreeSpaceRefused, APlanLargerThanTheVolumeFailsBeforeAnythingIsWritten) {
    std::optional<test::ScopedProcessLocale> locale;
    if (GetParam()) {
        locale.emplace(test::kCommaLocale);
        if (!locale->set()) GTEST_SKIP() << test::kCommaLocale << " is not available (scripts/setup.sh makes it)";
    }
    // A tmpfs only takes memory for what is written, so a large one costs nothing here.
    ENGINE_FS_MOUNT_TMPFS_OR_SKIP(vol, 1'200'000'000);
    ASSERT_EQ(format_size(free_bytes()), "1.2 GB");
    FileServer server(Files{{"Game/big.pak", "never served"}});
    std::vector<PlannedFile> rows = {unserved("Game/big.pak", 2'500'000'000)};
    rows[0].url = server.row("Game/big.pak").url;
    // Neither the root nor its parents exist: the volume of the nearest existing folder counts.
    const fs::path root = vol / "share" / "apps" / "Dovra";
    Events events;
    auto cb = events.callback();
    auto r = run(install_release(root, rows, manifest::LocalVersion{"1.2.3", "1.2.0"}, cb));
    EXPECT_EQ(outcome(r), "not enough space: need 2.5 GB, only 1.2 GB free");
    EXPECT_FALSE(fs::exists(vol / "share"));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(events.take().empty());
}

INSTANTIATE_TEST_SUITE_P(Locales, FreeSpaceRefused, testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "CommaLocale" : "DefaultLocale"; });

TEST_F(FreeSpace, FilesAlreadyOnDiskCountAsPresent) {
    ENGINE_FS_MOUNT_TMPFS_OR_SKIP(vol, 1024 * 1024);
    constexpr std::uint64_t kSize = 5000;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> final_len, partial_len;
        std::uint64_t present;
    };
    const std::vector<Case> cases = {
        {"nothing on disk", std::nullopt, std::nullopt, 0},
        {"final of the right length, whatever its content", kSize, std::nullopt, kSize},
        {"final of the right length and a partial", kSize, 1234, kSize},
        {"final one byte short", kSize - 1, std::nullopt, 0},
        {"final too long, partial counts", kSize + 1, 1234, 1234},
        {"empty partial", std::nullopt, 0, 0},
        {"partial of some bytes", std::nullopt, 1, 1},
        {"partial of exactly the size", std::nullopt, kSize, kSize},
        {"partial longer than the size", std::nullopt, kSize + 1, 0},
    };
    // Each case in a root of its own; the free space is read once everything is on disk.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path root = vol / std::to_string(i);
        fs::create_directories(root / "Game");
        const fs::path final_path = join_manifest_path(root, "Game/a.pak");
        if (cases[i].final_len) write_bytes(final_path, std::string(*cases[i].final_len, 'f'));
        if (cases[i].partial_len) write_bytes(partial_path(final_path), std::string(*cases[i].partial_len, 'p'));
    }
    const std::uint64_t free = free_bytes();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path root = vol / std::to_string(i);
        // A second row of a missing file brings what is still needed to exactly the free space.
        const std::uint64_t filler = free + c.present - kSize;
        std::vector<PlannedFile> rows = {unserved("Game/a.pak", kSize), unserved("Game/missing.pak", filler)};
        EXPECT_EQ(outcome(run(ensure_free_space(root, rows, kSize + filler))), "");
        rows[1].file.size_bytes += 1;
        EXPECT_EQ(outcome(run(ensure_free_space(root, rows, kSize + filler + 1))),
                  "not enough space: need " + format_size(free + 1) + ", only " + format_size(free) + " free");
    }
}

TEST_F(FreeSpace, ADiskThatFillsDuringAWriteEndsTheInstall) {
    ENGINE_FS_MOUNT_TMPFS_OR_SKIP(vol, 1024 * 1024);
    const fs::path root = vol / "Dovra";
    const std::string a = make_bytes(100'000, 1);
    const std::string b = make_bytes(400'000, 2);
    // The check before the install passes; then, before the second file arrives, another file
    // takes the rest of the volume.
    FileServer server(Files{{"a.bin", a}, {"Game/b.bin", b}}, [&](const std::string& path) {
        if (path != "Game/b.bin") return;
        std::ofstream filler(vol / "filler", std::ios::binary | std::ios::trunc);
        const std::string block(4096, 'z');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    });
    const std::vector<PlannedFile> rows = {server.row("a.bin"), server.row("Game/b.bin")};
    Events events;
    auto cb = events.callback();
    rt::SleepLog log;
    auto r = run(install_release(root, rows, manifest::LocalVersion{"1.2.3", "1.2.0"}, cb));
    const fs::path b_path = root / "Game" / "b.bin";
    EXPECT_EQ(outcome(r), "write " + b_path.string() + ": No space left on device (os error 28)");
    EXPECT_EQ(free_bytes(), 0u);
    // The finished file stays; the failed one leaves no partial, and no release is recorded.
    EXPECT_EQ(read_bytes(root / "a.bin"), a);
    EXPECT_FALSE(fs::exists(b_path));
    EXPECT_FALSE(fs::exists(partial_path(b_path)));
    EXPECT_FALSE(fs::exists(root / "version.json"));
    // A full disk is not retried.
    EXPECT_EQ(server.requests_for("Game/b.bin"), 1u);
    EXPECT_TRUE(log.durations().empty());
}

}  // namespace
}  // namespace dovra::updater::fs_test
