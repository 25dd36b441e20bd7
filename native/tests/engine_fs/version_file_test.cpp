// version.json is replaced through a temporary file and one rename, never written in place.

#include "engine_fs/fs_fixture.hpp"
#include "error/error.hpp"
#include "updater/link_safety.hpp"
#include "updater/version_file.hpp"

namespace dovra::updater::fs_test {
namespace {

// The exact bytes expected on disk: two-space indent and no trailing newline, 51 bytes in all.
const std::string k123 = "{\n  \"version\": \"1.2.3\",\n  \"base_version\": \"1.2.0\"\n}";
const std::string kPrevious = "{\n  \"version\": \"1.1.0\",\n  \"base_version\": \"1.0.0\"\n}";

class VersionFile : public TempDirTest {
protected:
    // The temporary file sits in the same folder as the record, so the final rename never crosses
    // a volume.
    void SetUp() override {
        TempDirTest::SetUp();
        root = dir / "root";
        fs::create_directories(root);
        version_path = root / "version.json";
        temp_path = root / "version.json.dovra_tmp";
    }
    std::string replace(std::string version = "1.2.3", std::string base = "1.2.0") {
        auto r = run(replace_version_file(root, manifest::LocalVersion{std::move(version), std::move(base)}));
        return r ? std::string() : chain_text(r.error());
    }

    // The file's identity on its volume.
    static std::uint64_t inode(const fs::path& p) {
#ifdef _WIN32
        // Access 0 is enough to query file information; the share flags keep the open from
        // blocking other handles.
        platform::os::win::Handle h(
            CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        EXPECT_TRUE(h.valid() && GetFileInformationByHandle(h.get(), &info)) << GetLastError();
        return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
#else
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_ino;
#endif
    }

    fs::path root, version_path, temp_path;
};

TEST_F(VersionFile, FirstInstallWritesTheExactRecord) {
    EXPECT_EQ(replace(), "");
    EXPECT_EQ(k123.size(), 51u);
    EXPECT_EQ(read_bytes(version_path), k123);
    EXPECT_FALSE(fs::exists(temp_path));
}

TEST_F(VersionFile, ReplacesThePreviousRecordAndALeftOverTemporaryFile) {
    write_bytes(version_path, kPrevious);
    // Longer than the new record: it must be emptied, not overwritten from the start.
    write_bytes(temp_path, std::string(500, '#'));
    // Had the 500-byte leftover only been overwritten from its start, its tail would follow the
    // new record and the comparison below would fail.
    EXPECT_EQ(replace(), "");
    EXPECT_EQ(read_bytes(version_path), k123);
    EXPECT_FALSE(fs::exists(temp_path));
    // The same record again is replaced all the same, by a new file rather than in place.
    const std::uint64_t before = inode(version_path);
    EXPECT_EQ(replace(), "");
    EXPECT_EQ(read_bytes(version_path), k123);
    EXPECT_NE(inode(version_path), before);
}

TEST_F(VersionFile, ALinkAtEitherPathIsRefusedBeforeAnythingIsWritten) {
    ENGINE_FS_FILE_LINKS_OR_SKIP();
    struct Case {
        const char* name;
        fs::path link;
        fs::path target;
    };
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    const std::vector<Case> cases = {
        {"temporary path to a file outside", temp_path, outside / "victim"},
        {"temporary path dangling", temp_path, outside / "would-be-created"},
        {"version path to a file outside", version_path, outside / "victim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(outside / "victim", "untouched");
        // A previous record is written only when the link is not placed at the record's own path,
        // where it would clash with an existing file.
        if (c.link != version_path) write_bytes(version_path, kPrevious);
        file_link(c.target, c.link);
        EXPECT_EQ(replace(), std::string(UNSAFE_LINK_IN_TREE));
        EXPECT_EQ(read_bytes(outside / "victim"), "untouched");
        EXPECT_FALSE(fs::exists(outside / "would-be-created"));
        if (c.link != version_path) {
            EXPECT_EQ(read_bytes(version_path), kPrevious);
        }
        EXPECT_TRUE(is_link(c.link));
        // Both paths are cleared so that each case starts with neither a link nor a record.
        remove_link(c.link);
        fs::remove(version_path);
    }
}

TEST_F(VersionFile, AFailedRenameKeepsThePreviousRecord) {
    write_bytes(version_path, kPrevious);
    if (!make_immutable(version_path)) GTEST_SKIP() << "this file system has no immutable attribute";
    // With the record immutable, the final rename fails, and the error names that step.
    EXPECT_EQ(replace(), "replace version.json: Operation not permitted (os error 1)");
    EXPECT_EQ(read_bytes(version_path), kPrevious);
    // The temporary file stays for the next run, which truncates it.
    EXPECT_EQ(read_bytes(temp_path), k123);
}

// A folder with content at the record's path makes the rename fail; the message text is taken per
// platform.
TEST_F(VersionFile, AFolderInThePlaceOfTheRecordIsNotReplaced) {
    fs::create_directories(version_path / "inside");
    EXPECT_EQ(replace(), "replace version.json: " + test::os_error_text(test::is_a_directory_code, "Is a directory (os error 21)"));
    EXPECT_TRUE(fs::is_directory(version_path / "inside"));
    EXPECT_EQ(read_bytes(temp_path), k123);
}

// The step that opens the temporary file fails first, so neither file changes.
TEST_F(VersionFile, AnUnwritableTemporaryFileIsReportedWithItsStep) {
    write_bytes(version_path, kPrevious);
    write_bytes(temp_path, "old temporary");
    if (!make_immutable(temp_path)) GTEST_SKIP() << "this file system has no immutable attribute";
    EXPECT_EQ(replace(), "create temporary version file: Operation not permitted (os error 1)");
    EXPECT_EQ(read_bytes(version_path), kPrevious);
    EXPECT_EQ(read_bytes(temp_path), "old temporary");
}

}  // namespace
}  // namespace dovra::updater::fs_test
