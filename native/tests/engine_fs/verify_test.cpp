// Where game files and partial downloads live, and whether a file on disk is the manifest's.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cctype>

#include "engine_fs/fs_fixture.hpp"
#include "updater/verify.hpp"

namespace dovra::updater::fs_test {
namespace {

// Reports from file_matches_digest come at each 32 MiB of the file hashed, plus one at its end;
// the tests below build sizes around that mark.
constexpr std::uint64_t MiB = 1024 * 1024;

// Each '/'-separated piece must become its own path component, not a single component that
// contains slashes; the joined path iterates as "/", "games", "Dovra", "Game", "Content",
// "base.pak", so the pieces sit at indices 3 to 5.
TEST(JoinManifestPath, EachPieceBecomesOneComponent) {
    const fs::path root = "/games/Dovra";
    const fs::path joined = join_manifest_path(root, "Game/Content/base.pak");
    EXPECT_EQ(joined, fs::path("/games/Dovra/Game/Content/base.pak"));
    const std::vector<fs::path> parts(joined.begin(), joined.end());
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[3], "Game");
    EXPECT_EQ(parts[4], "Content");
    EXPECT_EQ(parts[5], "base.pak");
    EXPECT_EQ(join_manifest_path(root, "single.bin"), fs::path("/games/Dovra/single.bin"));
}

// The suffix goes after the whole file name rather than replacing the extension, so "a.tar.gz"
// keeps both of its extensions and stays in "/r".
TEST(PartialPath, AppendsAfterTheExtensionInTheSameFolder) {
    EXPECT_EQ(partial_path("/r/Game/base.pak"), fs::path("/r/Game/base.pak.dovra_dl"));
    EXPECT_EQ(partial_path("/r/Game/noext"), fs::path("/r/Game/noext.dovra_dl"));
    EXPECT_EQ(partial_path("/r/a.tar.gz").parent_path(), fs::path("/r"));
    EXPECT_EQ(partial_path("/r/a.tar.gz").filename(), fs::path("a.tar.gz.dovra_dl"));
}

using FileLen = TempDirTest;

// Links are followed, so the link reports its target's 1234 bytes; a missing file, a dangling link
// and a path below a regular file all give 0 rather than an error.
TEST_F(FileLen, LengthFollowsLinksAndIsZeroWhenUnreadable) {
    ENGINE_FS_FILE_LINKS_OR_SKIP();
    write_bytes(dir / "f", std::string(1234, 'x'));
    file_link(dir / "f", dir / "link");
    file_link(dir / "gone", dir / "dangling");
    EXPECT_EQ(run(file_len_or_zero(dir / "f")), 1234u);
    EXPECT_EQ(run(file_len_or_zero(dir / "link")), 1234u);
    EXPECT_EQ(run(file_len_or_zero(dir / "missing")), 0u);
    EXPECT_EQ(run(file_len_or_zero(dir / "dangling")), 0u);
    EXPECT_EQ(run(file_len_or_zero(dir / "f" / "below-a-file")), 0u);
}

// With the pool stopped the job cannot run, and the result is 0, the same as for an unreadable
// file.
TEST_F(FileLen, ZeroWhenTheBlockingPoolFails) {
    write_bytes(dir / "f", "abc");
    rt::Runtime runtime;
    runtime.stop_blocking_pool();
    EXPECT_EQ(rt::block_on(runtime, file_len_or_zero(dir / "f")), 0u);
}

// ---------------------------------------------------------------------------------------------
// file_matches_digest

class MatchesDigest : public TempDirTest {
protected:
    // total and done are the caller's progress counts, passed through into each report; events
    // collects every report until take() drains it.
    bool matches(const fs::path& path, const manifest::ManifestFile& file, std::uint64_t total = 0,
                 std::uint64_t done = 0) {
        auto cb = events.callback();
        return run(file_matches_digest(path, file, cb, total, done));
    }

    // Whether the file was read since its access time was put back: relatime updates the access
    // time of a read whenever it is older than the modification time.
#ifdef _WIN32
    // One second after 1970, in Windows' file time (100 ns steps since 1601).
    static constexpr ULONGLONG kAged = 116444736000000000ull + 10000000ull;
    // Only FILE_WRITE_ATTRIBUTES is requested, which is enough for SetFileTime; the null creation
    // and write times leave those two unchanged.
    static void age_access_time(const fs::path& p) {
        platform::os::win::Handle h(CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(h.valid()) << GetLastError();
        // FILETIME holds the 64-bit count as low and high 32-bit halves.
        FILETIME t{static_cast<DWORD>(kAged), static_cast<DWORD>(kAged >> 32)};
        ASSERT_TRUE(SetFileTime(h.get(), nullptr, &t, nullptr)) << GetLastError();
    }
    static bool was_read(const fs::path& p) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_TRUE(GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data));
        const ULONGLONG t = (static_cast<ULONGLONG>(data.ftLastAccessTime.dwHighDateTime) << 32) |
                            data.ftLastAccessTime.dwLowDateTime;
        // Any access time other than the one just set means something read the file.
        return t != kAged;
    }
#else
    static void age_access_time(const fs::path& p) {
        // times[0] sets the access time to 1 s after the epoch; UTIME_OMIT in times[1] keeps the
        // modification time, which is then newer, so relatime updates the access time on the next
        // read.
        const timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    static bool was_read(const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Only the seconds are compared: a read stamps the current time, far from 1.
        return st.st_atim.tv_sec != 1;
    }
#endif

    Events events;
};

TEST_F(MatchesDigest, MissingFileIsFalseWithoutEvent) {
    EXPECT_FALSE(matches(dir / "missing.bin", manifest_file("missing.bin", "abc"), 10, 0));
    EXPECT_TRUE(events.take().empty());
}

// A wrong length alone must give false, with no hashing and so no read of the file.
TEST_F(MatchesDigest, WrongLengthIsFalseWithoutReadingOrEvent) {
    const std::string content = make_bytes(4096);
    const auto file = manifest_file("Game/a.bin", content);
    // The probe: a plain hash of a file does move its access time here.
    const fs::path probe = dir / "probe";
    write_bytes(probe, content);
    age_access_time(probe);
    (void)read_bytes(probe);
    // Without a recorded read on the probe, was_read could not tell a hashed file from an unread
    // one, so the test cannot judge.
    if (!was_read(probe)) GTEST_SKIP() << "this file system does not record reads (noatime)";

    // One byte short and one byte long: both differ from the manifest size in length only.
    for (const std::string& body : {content.substr(0, content.size() - 1), content + "x"}) {
        SCOPED_TRACE(body.size());
        const fs::path p = dir / "a.bin";
        write_bytes(p, body);
        age_access_time(p);
        EXPECT_FALSE(matches(p, file, 10'000, 0));
        EXPECT_FALSE(was_read(p));
        EXPECT_TRUE(events.take().empty());
    }
}

TEST_F(MatchesDigest, OneChangedByteIsFalseAfterAFullRead) {
    // Just past 32 MiB: one report at the 32 MiB mark and one at the end show the whole pass.
    const std::uint64_t size = 32 * MiB + 5000;
    std::string content = make_bytes(size, 7);
    const auto file = manifest_file("Game/big.pak", content);
    // Flipping the lowest bit of the last byte means the mismatch shows only once the whole file
    // has been hashed.
    content[size - 1] = static_cast<char>(content[size - 1] ^ 0x01);
    const fs::path p = dir / "big.pak";
    write_bytes(p, content);

    // Size is 33,559,432: 33,554,432 of 33,559,432 is 99.98 %, reported as 99, so the percentage
    // is truncated, not rounded.
    EXPECT_FALSE(matches(p, file, size, 0));
    const std::vector<DownloadProgress> expected = {
        verifying("Game/big.pak", 99, 32 * MiB, size),
        verifying("Game/big.pak", 100, size, size),
    };
    EXPECT_EQ(events.take(), expected);
}

TEST_F(MatchesDigest, RightFileIsTrue) {
    const std::string content = make_bytes(100'000, 3);
    const fs::path p = dir / "a.bin";
    write_bytes(p, content);
    EXPECT_TRUE(matches(p, manifest_file("a.bin", content), 200'000, 50'000));
    // 50,000 already done plus 100,000 hashed gives 150,000 of 200,000, i.e. 75 %; the file is
    // below 32 MiB, so only the end report comes.
    const std::vector<DownloadProgress> expected = {verifying("a.bin", 75, 150'000, 200'000)};
    EXPECT_EQ(events.take(), expected);

    // A digest held in upper case matches nothing: the comparison is byte for byte.
    auto upper = manifest_file("a.bin", content);
    // The cast to unsigned char keeps std::toupper within its defined input range.
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(matches(p, upper));
}

// No bytes are hashed, so not even an end report is sent.
TEST_F(MatchesDigest, EmptyFileOfSizeZeroIsTrueWithoutEvent) {
    const fs::path p = dir / "empty.bin";
    write_bytes(p, "");
    EXPECT_TRUE(matches(p, manifest_file("empty.bin", ""), 100, 0));
    EXPECT_TRUE(events.take().empty());
}

TEST_F(MatchesDigest, FortyMebibytesGiveTwoReportsWithTheCallersCounts) {
    const std::string content = make_bytes(40 * MiB, 11);
    const fs::path p = dir / "forty.pak";
    write_bytes(p, content);
    // The first report is 100 + 33,554,432 = 33,554,532 of 41,943,140, just above 80 %, so 80; the
    // end is 100 + 41,943,040, exactly the total.
    EXPECT_TRUE(matches(p, manifest_file("Game/forty.pak", content), 41'943'140, 100));
    const std::vector<DownloadProgress> expected = {
        verifying("Game/forty.pak", 80, 33'554'532, 41'943'140),
        verifying("Game/forty.pak", 100, 41'943'140, 41'943'140),
    };
    EXPECT_EQ(events.take(), expected);
}

// A file exactly 32 MiB long gives one report, not a mark report followed by an end report.
TEST_F(MatchesDigest, ExactlyThirtyTwoMebibytesGiveOneReport) {
    const std::string content = make_bytes(32 * MiB, 13);
    const fs::path p = dir / "exact.pak";
    write_bytes(p, content);
    EXPECT_TRUE(matches(p, manifest_file("exact.pak", content), 0, 0));
    // A total of 0 gives 0 percent.
    const std::vector<DownloadProgress> expected = {verifying("exact.pak", 0, 32 * MiB, 0)};
    EXPECT_EQ(events.take(), expected);
}

// A stopped pool gives false and no report, as a missing file does.
TEST_F(MatchesDigest, FalseWhenTheBlockingPoolFails) {
    const std::string content = "abc";
    write_bytes(dir / "a", content);
    rt::Runtime runtime;
    runtime.stop_blocking_pool();
    auto cb = events.callback();
    const auto file = manifest_file("a", content);
    EXPECT_FALSE(rt::block_on(runtime, file_matches_digest(dir / "a", file, cb, 3, 0)));
    EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace dovra::updater::fs_test
