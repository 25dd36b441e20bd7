// Renames and folder creation with their short retry schedule, on refusals the kernel really gives.

#include "engine_fs/fs_fixture.hpp"
#include "error/error.hpp"
#include "updater/fs_retry.hpp"

namespace dovra::updater::fs_test {
namespace {

class FsRetry : public TempDirTest {
protected:
    std::string rename(const fs::path& from, const fs::path& to) {
        auto r = run(rename_with_retry(from, to));
        return r ? std::string() : chain_text(r.error());
    }
    std::string create(const fs::path& p) {
        auto r = run(create_dir_all_with_retry(p));
        return r ? std::string() : r.error().to_string();
    }
    // Holds the waits taken between attempts. Every case that ends without retrying expects it
    // empty. A retried refusal leaves exactly three entries, one between each of four attempts.
    rt::SleepLog log;
};

TEST_F(FsRetry, RenameReplacesAnExistingFile) {
    write_bytes(dir / "a.pak.dovra_dl", "new content");
    write_bytes(dir / "a.pak", "old");
    // Replacing an existing file succeeds on the first attempt, so no wait is recorded.
    EXPECT_EQ(rename(dir / "a.pak.dovra_dl", dir / "a.pak"), "");
    EXPECT_EQ(read_bytes(dir / "a.pak"), "new content");
    EXPECT_FALSE(fs::exists(dir / "a.pak.dovra_dl"));
    EXPECT_TRUE(log.durations().empty());
}

// A mount point cannot be moved (EBUSY), and an unprivileged user may not change a folder that
// root owns (EACCES): the Linux forms of a held file and of refused access. Both are tried four
// times, 250, 500 and 750 ms apart, then reported with the target.

TEST_F(FsRetry, AMountPointSourceIsRetriedThenReported) {
    const fs::path busy = dir / "a.pak.dovra_dl";
    const fs::path target = dir / "a.pak";
    // Mounting a 64 KiB tmpfs on the source makes it a mount point, which rename refuses with
    // EBUSY. Without the privilege to mount, the test is skipped.
    ENGINE_FS_MOUNT_TMPFS_OR_SKIP(busy, 64 * 1024);
    EXPECT_EQ(rename(busy, target), "rename download to " + target.string() + ": Device or resource busy (os error 16)");
    // The pauses grow by 250 ms each time: 250, 500, 750, for four attempts in all.
    EXPECT_EQ(log.durations(), ms({250, 500, 750}));
    EXPECT_TRUE(fs::is_directory(busy));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(FsRetry, AccessDeniedIsRetriedThenReported) {
    const fs::path source = dir / "b.pak.dovra_dl";
    const fs::path target = dir / "b.pak";
    write_bytes(source, "content");
    std::string text;
    {
        // Only the rename runs under the unprivileged effective user. If the switch fails, the
        // test is skipped rather than failed.
        AsNobody nobody;
        if (!nobody.ok()) GTEST_SKIP() << "cannot switch to an unprivileged effective user: " << std::strerror(errno);
        text = rename(source, target);
    }
    EXPECT_EQ(text, "rename download to " + target.string() + ": Permission denied (os error 13)");
    EXPECT_EQ(log.durations(), ms({250, 500, 750}));
    EXPECT_EQ(read_bytes(source), "content");
    EXPECT_FALSE(fs::exists(target));
}

// Refusals other than EBUSY and EACCES are final, so each case here must record no wait.
TEST_F(FsRetry, OtherRenameFailuresAreReportedAtOnce) {
    fs::create_directories(dir / "folder");
    write_bytes(dir / "file.dovra_dl", "x");
    // A separate tmpfs makes "vol" another device, so renaming into it fails with EXDEV.
    ENGINE_FS_MOUNT_TMPFS_OR_SKIP(dir / "vol", 64 * 1024);
    struct Case {
        const char* name;
        fs::path from, to;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"missing source", dir / "missing.dovra_dl", dir / "missing", "No such file or directory (os error 2)"},
        {"target folder missing", dir / "file.dovra_dl", dir / "nope" / "file", "No such file or directory (os error 2)"},
        {"target is a folder", dir / "file.dovra_dl", dir / "folder", "Is a directory (os error 21)"},
        {"another volume", dir / "file.dovra_dl", dir / "vol" / "file", "Invalid cross-device link (os error 18)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so each case's empty check sees only its own waits.
        log.clear();
        EXPECT_EQ(rename(c.from, c.to), "rename download to " + c.to.string() + ": " + c.cause);
        EXPECT_TRUE(log.durations().empty());
    }
    // None of the failed renames moved or changed the source file.
    EXPECT_EQ(read_bytes(dir / "file.dovra_dl"), "x");
}

TEST_F(FsRetry, CreateDirAll) {
    // The fixture's folder already exists, and an existing folder counts as success.
    EXPECT_EQ(create(dir), "");
    EXPECT_EQ(create(dir / "a" / "b" / "c"), "");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    // An intermediate folder that was just created also counts as existing.
    EXPECT_EQ(create(dir / "a" / "b"), "");
    // A folder reached through a link exists too.
    dir_link(dir / "a", dir / "link");
    EXPECT_EQ(create(dir / "link"), "");
    EXPECT_TRUE(log.durations().empty());
}

TEST_F(FsRetry, CreateDirAllFailsAtOnceWhereAFileIsInTheWay) {
    write_bytes(dir / "file", "x");
    // A file already at the path is a failure, not success. The expected text comes from the test
    // helper, since platforms may word it differently.
    EXPECT_EQ(create(dir / "file"), test::os_error_text(test::exists_code, "File exists (os error 17)"));
    EXPECT_EQ(create(dir / "file" / "sub"), test::os_error_text(test::not_a_directory_code, "Not a directory (os error 20)"));
    EXPECT_TRUE(log.durations().empty());
    EXPECT_EQ(read_bytes(dir / "file"), "x");
}

// EACCES is retried for renames but not for folder creation: the error comes back at once with no
// waits.
TEST_F(FsRetry, CreateDirAllIsNotRetriedOnAccessDenied) {
    std::string text;
    {
        AsNobody nobody;
        if (!nobody.ok()) GTEST_SKIP() << "cannot switch to an unprivileged effective user: " << std::strerror(errno);
        text = create(dir / "x" / "y");
    }
    EXPECT_EQ(text, "Permission denied (os error 13)");
    EXPECT_TRUE(log.durations().empty());
}

}  // namespace
}  // namespace dovra::updater::fs_test
