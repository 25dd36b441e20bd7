/*
 * Exercises the POSIX file layer against a real temporary folder: metadata with and without
 * following links, whole-file reads and writes, rename, remove, canonicalize, open files and their
 * modes, known folders taken from the environment, free space, path helpers, UTF-8 checks, and the
 * awaited versions run through a Runtime's blocking pool. Failures are IoError values that carry
 * an OS code when there is one, a kind, and text such as "No such file or directory (os error 2)".
 * Several tests pin that text and the helpers that classify errors by it. Fixtures give each test
 * a fresh folder or restore the environment, so tests do not depend on each other.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "os/async_file.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/interference.hpp"
#include "os/paths.hpp"
#include "os/utf8.hpp"

namespace dovra::platform::os {
namespace {

// mkdtemp creates a folder with a unique name and rewrites the XXXXXX in tmpl in place. Removing
// it through an error_code keeps TearDown from throwing when something inside is already gone.
class TempDir : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dovra-os-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

// ---------------------------------------------------------------------------------------------
// Metadata and links

using Metadata_ = TempDir;

// The length 5 comes from the five bytes of "12345"; each link points to the file, to the folder
// or to nothing.
TEST_F(Metadata_, FollowedAndUnfollowedAcrossLinks) {
    ASSERT_TRUE(write_file(dir / "f", std::string_view("12345")).ok());
    ASSERT_TRUE(create_dir_all(dir / "d").ok());
    fs::create_symlink(dir / "f", dir / "link-to-file");
    fs::create_directory_symlink(dir / "d", dir / "link-to-dir");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    auto f = file_metadata(dir / "f");
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->is_file);
    EXPECT_FALSE(f->is_dir || f->is_symlink);
    EXPECT_EQ(f->len, 5u);

    // Followed metadata describes the target, so the link reports as a plain file with the
    // target's length.
    auto followed = file_metadata(dir / "link-to-file");
    ASSERT_TRUE(followed.ok());
    EXPECT_TRUE(followed->is_file);
    EXPECT_FALSE(followed->is_symlink);
    EXPECT_EQ(followed->len, 5u);

    // Unfollowed metadata reports a link only as a link, never also as a file or folder, whatever
    // its target and even when the target is missing.
    for (const char* name : {"link-to-file", "link-to-dir", "dangling"}) {
        auto unfollowed = file_symlink_metadata(dir / name);
        ASSERT_TRUE(unfollowed.ok()) << name;
        EXPECT_TRUE(unfollowed->is_symlink) << name;
        EXPECT_FALSE(unfollowed->is_file || unfollowed->is_dir) << name;
    }
    auto plain_dir = file_symlink_metadata(dir / "d");
    ASSERT_TRUE(plain_dir.ok());
    EXPECT_TRUE(plain_dir->is_dir);
    EXPECT_FALSE(plain_dir->is_symlink);

    // A dangling link is missing when followed.
    auto dangling = file_metadata(dir / "dangling");
    ASSERT_FALSE(dangling.ok());
    EXPECT_TRUE(io_error_is_not_found(dangling.error()));
}

// ENOENT is 2, so the text pairs the system message with the raw code.
TEST_F(Metadata_, ErrorsCarryTheSystemCodeAndText) {
    auto missing = file_metadata(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    EXPECT_EQ(missing.error().kind(), IoKind::not_found);
    EXPECT_TRUE(io_error_is_not_found(missing.error()));

    // Under a file, not under a missing folder: another error, not "not found".
    ASSERT_TRUE(write_file(dir / "f", std::string_view("x")).ok());
    // A child of a regular file fails with ENOTDIR, which the not-found helper does not count, so
    // callers can tell it apart from a missing folder.
    auto under_file = file_symlink_metadata(dir / "f" / "x");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().to_string(), "Not a directory (os error 20)");
    EXPECT_FALSE(io_error_is_not_found(under_file.error()));

    // An error built from a kind alone also counts as not found when that kind is not_found.
    EXPECT_TRUE(io_error_is_not_found(IoError::with_kind(IoKind::not_found, "gone")));
    EXPECT_FALSE(io_error_is_not_found(IoError::with_kind(IoKind::other, "background task failed")));
}

// Rename interference needs an OS code: EBUSY, ETXTBSY and EACCES count, but EPERM does not, and
// neither does an error built from the resource_busy kind alone. None of these errors counts as a
// bad pathname, and path_verbatim gives no value for a POSIX path.
TEST(ErrorClasses, RetryClassesNeedTheirOsCodes) {
    struct Case {
        IoError error;
        bool not_found, rename_interference;
    };
    const std::vector<Case> cases = {
        {IoError::from_os(ENOENT), true, false},
        {IoError::from_os(ENOTDIR), false, false},
        {IoError::from_os(EBUSY), false, true},
        {IoError::from_os(ETXTBSY), false, true},
        {IoError::from_os(EACCES), false, true},
        {IoError::from_os(EPERM), false, false},
        {IoError::from_os(ENOSPC), false, false},
        {IoError::with_kind(IoKind::resource_busy, "busy"), false, false},
        {IoError::with_kind(IoKind::other, "background task failed"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io_error_is_not_found(c.error), c.not_found) << c.error.to_string();
        EXPECT_EQ(io_error_is_rename_interference(c.error), c.rename_interference) << c.error.to_string();
        EXPECT_FALSE(io_error_is_bad_pathname(c.error)) << c.error.to_string();
    }
    EXPECT_FALSE(path_verbatim("/tmp/x").has_value());
}

// ---------------------------------------------------------------------------------------------
// Folders, whole files, rename and remove

using Files = TempDir;

// Existing folders and a trailing separator are accepted. A file at the final name gives EEXIST
// (17), and a file partway down gives ENOTDIR.
TEST_F(Files, CreateDirAll) {
    EXPECT_TRUE(create_dir_all(dir / "a" / "b" / "c").ok());
    EXPECT_TRUE(path_is_dir(dir / "a" / "b" / "c"));
    EXPECT_TRUE(create_dir_all(dir / "a" / "b").ok()) << "existing folder";
    EXPECT_TRUE(create_dir_all(dir / "x" / "y/").ok()) << "trailing separator";
    EXPECT_TRUE(path_is_dir(dir / "x" / "y"));

    ASSERT_TRUE(write_file(dir / "file", std::string_view("")).ok());
    auto over_file = create_dir_all(dir / "file");
    ASSERT_FALSE(over_file.ok());
    EXPECT_EQ(over_file.error().to_string(), "File exists (os error 17)");
    auto below_file = create_dir_all(dir / "file" / "sub" / "deeper");
    ASSERT_FALSE(below_file.ok());
    EXPECT_EQ(below_file.error().os_code(), ENOTDIR);
}

TEST_F(Files, WriteAndReadWholeFiles) {
    // Multibyte UTF-8 text round-trips byte for byte, and writing it over longer earlier content
    // shows that write_file truncates.
    const std::string text = "version \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAE\n";
    ASSERT_TRUE(write_file(dir / "t.json", std::string_view("a much longer previous content")).ok());
    ASSERT_TRUE(write_file(dir / "t.json", text).ok());
    auto back = read_to_string(dir / "t.json");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, text) << "rewrite truncates";

    auto missing = read_to_string(dir / "none.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(io_error_is_not_found(missing.error()));
}

// The bytes are read successfully but are not valid UTF-8, so the error has the invalid_data kind
// and no OS code.
TEST_F(Files, ReadToStringRefusesInvalidUtf8) {
    ASSERT_TRUE(write_file(dir / "bad", std::string_view("{\"id\": \"\xFF\xFE\"}")).ok());
    auto r = read_to_string(dir / "bad");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoKind::invalid_data);
    EXPECT_FALSE(r.error().os_code().has_value());
    EXPECT_EQ(r.error().to_string(), "stream did not contain valid UTF-8");
}

// A rename replaces an existing target. A rename that fails on a missing source leaves the
// target's content untouched, and a rename onto a folder fails with EISDIR.
TEST_F(Files, RenameReplacesAnExistingTarget) {
    ASSERT_TRUE(write_file(dir / "new.dovra_dl", std::string_view("new content")).ok());
    ASSERT_TRUE(write_file(dir / "game.pak", std::string_view("old")).ok());
    ASSERT_TRUE(file_rename(dir / "new.dovra_dl", dir / "game.pak").ok());
    EXPECT_EQ(*read_to_string(dir / "game.pak"), "new content");
    EXPECT_FALSE(file_metadata(dir / "new.dovra_dl").ok());

    auto missing_source = file_rename(dir / "absent", dir / "game.pak");
    ASSERT_FALSE(missing_source.ok());
    EXPECT_EQ(missing_source.error().to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(*read_to_string(dir / "game.pak"), "new content");

    ASSERT_TRUE(create_dir_all(dir / "folder").ok());
    auto onto_dir = file_rename(dir / "game.pak", dir / "folder");
    ASSERT_FALSE(onto_dir.ok());
    EXPECT_EQ(onto_dir.error().os_code(), EISDIR);
}

// A second remove reports not found, so callers that tolerate a missing file must check with
// io_error_is_not_found.
TEST_F(Files, RemoveFile) {
    ASSERT_TRUE(write_file(dir / "f", std::string_view("x")).ok());
    ASSERT_TRUE(file_remove(dir / "f").ok());
    auto again = file_remove(dir / "f");
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(io_error_is_not_found(again.error()));
}

TEST_F(Files, CanonicalizeResolvesLinksAndDots) {
    ASSERT_TRUE(create_dir_all(dir / "real" / "sub").ok());
    fs::create_directory_symlink(dir / "real", dir / "alias");
    // The expected path is built from the canonical temporary folder, because /tmp itself may be
    // reached through a link.
    auto real = path_canonicalize(dir);
    ASSERT_TRUE(real.ok());
    auto c = path_canonicalize(dir / "alias" / "sub" / ".." / "sub");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, *real / "real" / "sub");
    auto missing = path_canonicalize(dir / "no" / "such");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(io_error_is_not_found(missing.error()));
}

// ---------------------------------------------------------------------------------------------
// Open files

using OpenFile = TempDir;

// i * 7 alone would repeat every 256 bytes, making every aligned block equal. The i / 4093 term
// shifts the sequence every 4093 bytes, so a block written twice or out of order fails the
// comparison.
std::vector<std::byte> pattern(std::size_t n) {
    std::vector<std::byte> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 7 + i / 4093) & 0xff);
    return out;
}

// Reads until a read returns 0, which marks the end of the file. A failed read is recorded as a
// test failure and ends the loop with what was read so far.
std::vector<std::byte> read_all(File& f, std::size_t piece) {
    std::vector<std::byte> out, buf(piece);
    for (;;) {
        auto n = f.read(std::span(buf));
        EXPECT_TRUE(n.ok());
        if (!n.ok() || *n == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

TEST_F(OpenFile, LargeBlocksWriteAndReadBack) {
    // The extra 17 bytes leave a short final block after three full 1 MiB blocks.
    const auto data = pattern(3 * 1024 * 1024 + 17);
    auto f = file_create(dir / "big");
    ASSERT_TRUE(f.ok());
    // Blocks of 1 MiB, as the download loop writes them.
    for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
        std::size_t n = std::min<std::size_t>(1 << 20, data.size() - off);
        ASSERT_TRUE(f->write_all(std::span(data).subspan(off, n)).ok());
    }
    ASSERT_TRUE(f->flush().ok());
    ASSERT_TRUE(f->sync_all().ok());
    // len() is taken through the open handle after flush and sync, and close() then leaves the
    // File not open.
    EXPECT_EQ(*f->len(), data.size());
    f->close();
    EXPECT_FALSE(f->is_open());

    auto r = file_open_read(dir / "big");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(read_all(*r, 1 << 20), data);
}

// Each File lives in its own block, so it is destroyed before the content is read back.
TEST_F(OpenFile, CreateTruncatesAndAppendAddsToTheEnd) {
    ASSERT_TRUE(write_file(dir / "p", std::string_view("0123456789")).ok());
    {
        auto f = file_open_append(dir / "p");
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(f->write_all(std::string_view("abc")).ok());
    }
    EXPECT_EQ(*read_to_string(dir / "p"), "0123456789abc");
    {
        auto f = file_create(dir / "p");
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(*f->len(), 0u);
        ASSERT_TRUE(f->write_all(std::string_view("xy")).ok());
    }
    EXPECT_EQ(*read_to_string(dir / "p"), "xy");
}

// Append never creates a file, create does not make missing parent folders (ENOENT), and a handle
// refuses the direction it was not opened for with EBADF.
TEST_F(OpenFile, OpenModesAndTheirErrors) {
    auto append_missing = file_open_append(dir / "missing");
    ASSERT_FALSE(append_missing.ok());
    EXPECT_TRUE(io_error_is_not_found(append_missing.error()));
    EXPECT_FALSE(fs::exists(dir / "missing")) << "append must not create";

    EXPECT_TRUE(io_error_is_not_found(file_open_read(dir / "missing").error()));
    EXPECT_EQ(file_create(dir / "no-dir" / "f").error().os_code(), ENOENT);

    ASSERT_TRUE(write_file(dir / "r", std::string_view("abc")).ok());
    auto ro = file_open_read(dir / "r");
    ASSERT_TRUE(ro.ok());
    EXPECT_EQ(ro->write_all(std::string_view("z")).error().os_code(), EBADF);
    auto wo = file_open_append(dir / "r");
    ASSERT_TRUE(wo.ok());
    std::byte b[4];
    EXPECT_EQ(wo->read(std::span(b)).error().os_code(), EBADF);

    // Not inherited by a started game or updater.
    for (File* f : {&*ro, &*wo}) {
        // native_handle is the raw descriptor here, and FD_CLOEXEC makes the kernel close it
        // across exec.
        int flags = ::fcntl(static_cast<int>(f->native_handle()), F_GETFD);
        EXPECT_TRUE(flags & FD_CLOEXEC);
    }
}

// The moved-from File reports closed, and assigning a default File releases the moved descriptor,
// after which the written "ok" is on disk.
TEST_F(OpenFile, MovedFileKeepsItsDescriptor) {
    auto f = file_create(dir / "m");
    ASSERT_TRUE(f.ok());
    File moved = std::move(*f);
    EXPECT_FALSE(f->is_open());
    EXPECT_TRUE(moved.write_all(std::string_view("ok")).ok());
    moved = File();
    EXPECT_EQ(*read_to_string(dir / "m"), "ok");
}

// ---------------------------------------------------------------------------------------------
// Known folders and volumes

class Env : public testing::Test {
protected:
    // Saves both variables, with nullopt for one that is not set, so TearDown can restore the
    // exact earlier state, unsetting a variable that was absent.
    void SetUp() override {
        for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
            const char* v = std::getenv(name);
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override {
        for (auto& [name, v] : saved) set(name, v);
    }
    static void set(const std::string& name, const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name.c_str(), v->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Env, LocalAppDataFromTheEnvironment) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::optional<std::string> expected;  // none: an error
    };
    // XDG_DATA_HOME is used only when it is set, non-empty and absolute. Otherwise the result is
    // HOME plus "/.local/share", and HOME must itself be non-empty and absolute, or the result is
    // a not_found error.
    const std::vector<Case> cases = {
        {"/data/xdg", "/home/p", "/data/xdg"},
        {std::nullopt, "/home/p", "/home/p/.local/share"},
        {"", "/home/p", "/home/p/.local/share"},
        {"relative/xdg", "/home/p", "/home/p/.local/share"},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt},
        {"rel", "also/relative", std::nullopt},
    };
    for (const auto& c : cases) {
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        auto r = known_folder_local_app_data();
        std::string label = c.xdg.value_or("<unset>") + " / " + c.home.value_or("<unset>");
        if (c.expected) {
            ASSERT_TRUE(r.ok()) << label;
            EXPECT_EQ(r->native(), *c.expected) << label;
        } else {
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error().kind(), IoKind::not_found) << label;
        }
    }
}

using Volumes = TempDir;

TEST_F(Volumes, FreeSpaceOfAnExistingFolder) {
    auto free = volume_free_space(dir);
    ASSERT_TRUE(free.ok());
    EXPECT_GT(*free, 0u);
    // Other processes can change the free space between the two reads, so a 64 MiB tolerance is
    // allowed.
    auto fs_free = fs::space(dir).available;
    // Both read the same counter a moment apart.
    EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(fs_free), 64.0 * 1024 * 1024);

    // A missing folder is reported as not found and is not answered from its parent's volume.
    auto missing = volume_free_space(dir / "not-yet");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(io_error_is_not_found(missing.error()));
}

TEST(CurrentExe, IsThisTestBinary) {
    auto exe = current_exe();
    ASSERT_TRUE(exe.ok());
    EXPECT_TRUE(exe->is_absolute());
    // The test binary must keep the name os_tests for this check to hold.
    EXPECT_EQ(exe->filename(), "os_tests");
}

// ---------------------------------------------------------------------------------------------
// Paths

std::vector<std::string> texts(const std::vector<fs::path>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.native());
    return out;
}

TEST(Paths, ComponentsIgnoreRepeatedAndTrailingSeparatorsAndInnerDots) {
    using V = std::vector<std::string>;
    // Repeated separators, an inner "." and a trailing separator are dropped, while the root, a
    // leading "." and every ".." are kept as their own parts.
    EXPECT_EQ(texts(path_components("/a//b/./c/")), (V{"/", "a", "b", "c"}));
    EXPECT_EQ(texts(path_components("./a/../b")), (V{".", "a", "..", "b"}));
    EXPECT_EQ(texts(path_components("")), V{});
    EXPECT_EQ(texts(path_components("/")), V{"/"});
}

TEST(Paths, Parent) {
    struct Case {
        const char* path;
        std::optional<std::string> parent;
    };
    for (const Case& c : std::vector<Case>{{"/a/b/c", "/a/b"},
                                           {"/a/b/", "/a"},
                                           {"/a", "/"},
                                           {"/", std::nullopt},
                                           {"a", ""},
                                           {"", std::nullopt}}) {
        // A trailing separator is dropped before the parent is taken ("/a/b/" gives "/a"). The
        // root and the empty path have no parent, and a single relative name gives an empty path.
        auto p = path_parent(c.path);
        ASSERT_EQ(p.has_value(), c.parent.has_value()) << c.path;
        if (p) {
            EXPECT_EQ(p->native(), *c.parent) << c.path;
        }
    }
}

TEST(Paths, StripPrefixByWholeComponents) {
    struct Case {
        const char* path;
        const char* base;
        std::optional<std::string> rest;
    };
    for (const Case& c : std::vector<Case>{{"/games/dovra/bin/x.exe", "/games/dovra", "bin/x.exe"},
                                           {"/games/dovra/", "/games/dovra", ""},
                                           {"/games/dovra", "/games/dovra/", ""},
                                           {"/games/dovra2/x", "/games/dovra", std::nullopt},
                                           {"/games", "/games/dovra", std::nullopt},
                                           {"/Games/dovra/x", "/games/dovra", std::nullopt},
                                           {"games/dovra/x", "/games/dovra", std::nullopt}}) {
        // Only whole components match, with case significant, and an absolute base never matches a
        // relative path. A trailing separator on either side is ignored, so equal paths give an
        // empty rest.
        auto r = path_strip_prefix(c.path, c.base);
        ASSERT_EQ(r.has_value(), c.rest.has_value()) << c.path << " below " << c.base;
        if (r) {
            EXPECT_EQ(r->native(), *c.rest) << c.path;
        }
    }
}

TEST(Paths, JoinPushAndDisplay) {
    EXPECT_EQ(path_join("/root", "a/b").native(), "/root/a/b");
    // An absolute second part replaces the first, as with std::filesystem's operator/.
    EXPECT_EQ(path_join("/root", "/abs").native(), "/abs");
    fs::path p = "/root";
    path_push(p, "Dovra");
    path_push(p, "version.json");
    EXPECT_EQ(p.native(), "/root/Dovra/version.json");

    EXPECT_EQ(path_display("/tmp/\xC3\xA9t\xC3\xA9"), "/tmp/\xC3\xA9t\xC3\xA9");
    // A byte that is not valid UTF-8 is replaced by the same three-byte sequence used as R in the
    // UTF-8 test below, and the rest of the path is kept.
    EXPECT_EQ(path_display("/tmp/a\xFF" "b"), "/tmp/a\xEF\xBF\xBD" "b");
}

TEST(Utf8, WellFormedSequencesOnly) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::string R = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"plain", true, "plain"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\xC0\x80", false, R + R},                      // overlong NUL
        {"\xE0\x80\x80", false, R + R + R},              // overlong
        {"\xED\xA0\x80", false, R + R + R},              // surrogate
        {"\xF4\x90\x80\x80", false, R + R + R + R},      // above U+10FFFF
        {"a\xE2\x82", false, "a" + R},                   // cut short: one replacement
        {"\xE2\x82" "b", false, R + "b"},
        {"\x80", false, R},
    };
    // Overlong forms, surrogates and values above U+10FFFF are invalid, and each of their bytes
    // becomes its own replacement. A sequence that stops early, or a lone continuation byte,
    // becomes a single replacement.
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    }
}

// ---------------------------------------------------------------------------------------------
// Awaited operations

using runtime::Runtime;

// Each test owns a Runtime, whose blocking pool runs the awaited file operations.
class AsyncOps : public TempDir {
protected:
    Runtime rt;
};

// Writes 600000 bytes in 256 KiB pieces, appends "tail", moves the file into a new nested folder
// and returns the number of bytes read back as text. The expected "600004" shows that every step
// took effect, and any error is passed out through fail.
Task<Result<std::string, IoError>> write_then_read(fs::path dir) {
    auto f = co_await async_file_create(dir / "part.dovra_dl");
    if (!f) co_return fail(std::move(f).error());
    const auto data = pattern(600'000);
    for (std::size_t off = 0; off < data.size(); off += 256 * 1024) {
        std::size_t n = std::min<std::size_t>(256 * 1024, data.size() - off);
        auto w = co_await f->write_all(std::span(data).subspan(off, n));
        if (!w) co_return fail(std::move(w).error());
    }
    if (auto r = co_await f->flush(); !r) co_return fail(std::move(r).error());
    if (auto r = co_await f->sync_all(); !r) co_return fail(std::move(r).error());
    auto len = co_await f->len();
    if (!len) co_return fail(std::move(len).error());
    // A length mismatch comes back as success with other text, so it fails the count comparison in
    // the test.
    if (*len != data.size()) co_return std::string("wrong length");
    f->close();

    auto a = co_await async_file_open_append(dir / "part.dovra_dl");
    if (!a) co_return fail(std::move(a).error());
    if (auto r = co_await a->write_all(std::string_view("tail")); !r) co_return fail(std::move(r).error());
    a->close();

    if (auto r = co_await async_create_dir_all(dir / "Dovra" / "Content"); !r) co_return fail(std::move(r).error());
    if (auto r = co_await async_rename(dir / "part.dovra_dl", dir / "Dovra" / "Content" / "game.pak"); !r) {
        co_return fail(std::move(r).error());
    }
    auto rd = co_await async_file_open_read(dir / "Dovra" / "Content" / "game.pak");
    if (!rd) co_return fail(std::move(rd).error());
    std::vector<std::byte> buf(1 << 20);
    std::size_t total = 0;
    for (;;) {
        auto n = co_await rd->read(std::span(buf));
        if (!n) co_return fail(std::move(n).error());
        if (*n == 0) break;
        total += *n;
    }
    co_return std::to_string(total);
}

TEST_F(AsyncOps, FileLifecycle) {
    auto r = runtime::block_on(rt, write_then_read(dir));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, std::to_string(600'000 + 4));
}

// Records one line of text per step instead of asserting inside the coroutine, so the whole
// sequence is compared at once after block_on returns.
Task<std::vector<std::string>> inspect(fs::path dir) {
    std::vector<std::string> out;
    auto link = co_await async_symlink_metadata(dir / "link");
    out.push_back(link.ok() && link->is_symlink ? "link" : "not a link");
    auto followed = co_await async_metadata(dir / "link");
    out.push_back(followed.ok() && followed->is_dir ? "dir" : "not a dir");
    auto missing = co_await async_symlink_metadata(dir / "missing");
    out.push_back(missing.ok() ? "found" : missing.error().to_string());
    auto canon = co_await async_canonicalize(dir / "link");
    // Canonicalizing resolves the link to its target, so the final name is "target" and not
    // "link".
    out.push_back(canon.ok() ? canon->filename().native() : "failed");
    auto removed = co_await async_remove(dir / "missing");
    out.push_back(removed.ok() ? "removed" : removed.error().to_string());
    auto wrote = co_await async_write_file(dir / "version.json.dovra_tmp", std::string("{}"));
    auto text = co_await async_read_to_string(dir / "version.json.dovra_tmp");
    out.push_back(wrote.ok() && text.ok() ? *text : "failed");
    co_return out;
}

TEST_F(AsyncOps, MetadataAndErrorsThroughThePool) {
    ASSERT_TRUE(create_dir_all(dir / "target").ok());
    fs::create_directory_symlink(dir / "target", dir / "link");
    auto out = runtime::block_on(rt, inspect(dir));
    EXPECT_EQ(out, (std::vector<std::string>{"link", "dir", "No such file or directory (os error 2)", "target",
                                             "No such file or directory (os error 2)", "{}"}));
}

// Wraps one awaited call as a Task so that block_on can run it.
Task<Result<Metadata, IoError>> metadata_of(fs::path p) { co_return co_await async_metadata(std::move(p)); }

TEST_F(AsyncOps, StoppedPoolGivesBackgroundTaskFailed) {
    // After the pool is stopped, awaited operations fail with text only: no OS code, and not
    // counted as not found.
    rt.stop_blocking_pool();
    auto r = runtime::block_on(rt, metadata_of(dir));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "background task failed");
    EXPECT_FALSE(r.error().os_code().has_value());
    EXPECT_FALSE(io_error_is_not_found(r.error()));
}

}  // namespace
}  // namespace dovra::platform::os
