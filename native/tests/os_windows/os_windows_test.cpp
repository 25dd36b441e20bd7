// The Windows backends against the real system (run under Wine in CI): long and non-ASCII paths,
// a full disk, renames refused by other openers, reparse points, processes, known folders.
#include "os/windows/command_line.hpp"
#include "os/windows/handle.hpp"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/interference.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "os/thread.hpp"
#include "os/windows/wide.hpp"
#include "os/windows/win_path.hpp"
#include "win_test_support.hpp"

namespace dovra::platform::os {

namespace {

using test::TempDir;
using test::u8;

// ---------------------------------------------------------------------------------------------
// Error texts and classes

TEST(WindowsErrors, TextIsTheSystemMessageWithTheWindowsCode) {
    // Each code's text must end in exactly " (os error N)" with N in decimal, and the message
    // before it must be a real system text with no trailing break or space and not one beginning
    // "OS Error".
    for (int code : {2, 5, 32, 112, 161, 183}) {
        const IoError e = IoError::from_os(code);
        const std::string text = e.to_string();
        const std::string tail = " (os error " + std::to_string(code) + ")";
        // The text must be longer than the tail, so the substr below stays in range and the
        // message is not empty when back() reads its last character.
        ASSERT_GT(text.size(), tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        const std::string message = text.substr(0, text.size() - tail.size());
        // FormatMessageW ends its texts with a line break; none of it may stay.
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(message.back(), ' ') << text;
        EXPECT_FALSE(message.starts_with("OS Error")) << text;
    }
    // A code the system has no text for still names itself.
    EXPECT_EQ(IoError::from_os(0x7ABCDEF).to_string().find("(os error 128699887)") != std::string::npos, true);
    // last_os_error reads the thread's last error at the time of the call, so it must come
    // straight after SetLastError with no system call in between.
    SetLastError(ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(IoError::last_os_error().os_code(), 3);
}

// Wine's texts differ from Windows' and some codes (161, 53, 67) never arise there, so the classes
// are checked on the codes themselves.
TEST(WindowsErrors, ClassesByCode) {
    // One row per code: the expected answer of each of the three classifiers and the expected
    // kind.
    struct Case {
        int code;
        bool not_found, rename_interference, bad_pathname;
        IoKind kind;
    };
    // 5 and 32 both count as rename interference but map to different kinds. 26 appears in no
    // class and falls back to other.
    const std::vector<Case> cases = {
        {2, true, false, false, IoKind::not_found},
        {3, true, false, false, IoKind::not_found},
        {15, true, false, false, IoKind::not_found},
        {53, true, false, false, IoKind::not_found},
        {67, true, false, false, IoKind::not_found},
        {5, false, true, false, IoKind::permission_denied},
        {32, false, true, false, IoKind::resource_busy},
        {161, false, false, true, IoKind::invalid_input},
        {112, false, false, false, IoKind::storage_full},
        {183, false, false, false, IoKind::already_exists},
        {10054, false, false, false, IoKind::connection_reset},
        {10060, false, false, false, IoKind::timed_out},
        {26, false, false, false, IoKind::other},
    };
    // The code is streamed into every expectation, so a failure names its row.
    for (const auto& c : cases) {
        const IoError e = IoError::from_os(c.code);
        EXPECT_EQ(io_error_is_not_found(e), c.not_found) << c.code;
        EXPECT_EQ(io_error_is_rename_interference(e), c.rename_interference) << c.code;
        EXPECT_EQ(io_error_is_bad_pathname(e), c.bad_pathname) << c.code;
        EXPECT_EQ(e.kind(), c.kind) << c.code;
    }
    // Without a code only the kind counts, and only for not-found.
    const IoError background = IoError::with_kind(IoKind::other, "background task failed");
    EXPECT_FALSE(io_error_is_not_found(background) || io_error_is_rename_interference(background) ||
                 io_error_is_bad_pathname(background));
    EXPECT_TRUE(io_error_is_not_found(IoError::with_kind(IoKind::not_found, "gone")));
    EXPECT_FALSE(io_error_is_rename_interference(IoError::with_kind(IoKind::permission_denied, "denied")));
}

// path_verbatim puts the literal prefix before a plain path, for example C:\Users\a\Dovra becoming
// \\?\C:\Users\a\Dovra. It gives nothing for a path that already has the prefix or that holds an
// unpaired surrogate.
TEST(WindowsPaths, VerbatimForm) {
    EXPECT_EQ(path_verbatim(fs::path(L"C:\\Users\\a\\Dovra"))->native(), L"\\\\?\\C:\\Users\\a\\Dovra");
    EXPECT_FALSE(path_verbatim(fs::path(L"\\\\?\\C:\\Users")).has_value());
    // Shorter than the prefix: cannot begin with it.
    EXPECT_EQ(path_verbatim(fs::path(L"C:"))->native(), L"\\\\?\\C:");
    // lone_high has a high surrogate followed by 'x' instead of a low one. lone_low has a low
    // surrogate with no high one before it. pair is a well-formed surrogate pair and must pass.
    const wchar_t lone_high[] = {L'C', L':', L'\\', static_cast<wchar_t>(0xD800), L'x', 0};
    const wchar_t lone_low[] = {L'C', L':', L'\\', static_cast<wchar_t>(0xDC00), 0};
    const wchar_t pair[] = {L'C', L':', L'\\', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), 0};
    EXPECT_FALSE(path_verbatim(fs::path(lone_high)).has_value());
    EXPECT_FALSE(path_verbatim(fs::path(lone_low)).has_value());
    EXPECT_TRUE(path_verbatim(fs::path(pair)).has_value());
}

// Only a drive letter compares without case. Any other component must match exactly, so Dovra and
// dovra differ.
TEST(WindowsPaths, DriveLettersCompareWithoutCase) {
    EXPECT_TRUE(path_component_equal(fs::path(L"C:"), fs::path(L"c:")));
    EXPECT_FALSE(path_component_equal(fs::path(L"Dovra"), fs::path(L"dovra")));
    EXPECT_FALSE(path_component_equal(fs::path(L"C:"), fs::path(L"D:")));
    // The prefix is matched component by component: the drive letter may differ in case, but the
    // folder names may not. Dovra2 is not under Dovra even though the text begins the same way.
    EXPECT_EQ(path_strip_prefix(fs::path(L"c:\\Games\\Dovra\\a.pak"), fs::path(L"C:\\Games\\Dovra"))->native(), L"a.pak");
    EXPECT_FALSE(path_strip_prefix(fs::path(L"C:\\Games\\dovra\\a.pak"), fs::path(L"C:\\Games\\Dovra")).has_value());
    EXPECT_FALSE(path_strip_prefix(fs::path(L"C:\\Games\\Dovra2\\a.pak"), fs::path(L"C:\\Games\\Dovra")).has_value());
    auto rest = path_strip_prefix(fs::path(L"\\\\?\\c:\\Games\\Dovra\\x\\a.pak"), fs::path(L"\\\\?\\C:\\Games\\Dovra"));
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->native(), L"x\\a.pak");
    // A different drive fails. So does a plain path against a literal prefix (next line), because
    // the roots must have the same form.
    EXPECT_FALSE(path_strip_prefix(fs::path(L"\\\\?\\D:\\Games\\Dovra\\a"), fs::path(L"\\\\?\\C:\\Games\\Dovra")));
    EXPECT_FALSE(path_strip_prefix(fs::path(L"C:\\Games\\Dovra\\a"), fs::path(L"\\\\?\\C:\\Games\\Dovra")));
    EXPECT_EQ(path_display(fs::path(L"C:\\Spiele\\Gr\u00fc\u00dfe") / "a"), "C:\\Spiele\\Gr\xc3\xbc\xc3\x9f" "e\\a");
}

// The C++ library knows neither literal nor share roots; the backend splits them itself.
TEST(WindowsPaths, RootsAndParents) {
    // parent is the expected path_parent result, or nullptr when the path is a root alone and has
    // no parent.
    struct Case {
        const wchar_t* path;
        std::vector<std::wstring> components;
        const wchar_t* parent;  // nullptr: none
    };
    // A literal drive root and a share root each stay as one component, trailing separator
    // included. A trailing separator on a relative path adds no empty component.
    const std::vector<Case> cases = {
        {L"C:\\a\\b", {L"C:\\", L"a", L"b"}, L"C:\\a"},
        {L"\\\\?\\C:\\a\\b", {L"\\\\?\\C:\\", L"a", L"b"}, L"\\\\?\\C:\\a"},
        {L"\\\\?\\C:\\a", {L"\\\\?\\C:\\", L"a"}, L"\\\\?\\C:\\"},
        {L"\\\\?\\C:\\", {L"\\\\?\\C:\\"}, nullptr},
        {L"\\\\?\\UNC\\srv\\share\\x", {L"\\\\?\\UNC\\srv\\share\\", L"x"}, L"\\\\?\\UNC\\srv\\share\\"},
        {L"\\\\srv\\share\\x\\y", {L"\\\\srv\\share\\", L"x", L"y"}, L"\\\\srv\\share\\x"},
        {L"c:\\", {L"c:\\"}, nullptr},
        {L"a\\b\\", {L"a", L"b"}, L"a"},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> got;
        // The native strings are collected so the whole list compares against the table at once.
        for (const auto& part : path_components(fs::path(c.path))) got.push_back(part.native());
        EXPECT_EQ(got, c.components) << u8(fs::path(c.path));
        auto parent = path_parent(fs::path(c.path));
        // One level below a root, the parent is the root itself, separator included; for example
        // \\?\C:\a gives \\?\C:\.
        if (c.parent) {
            ASSERT_TRUE(parent.has_value()) << u8(fs::path(c.path));
            EXPECT_EQ(parent->native(), c.parent);
        } else {
            EXPECT_FALSE(parent.has_value()) << u8(fs::path(c.path));
        }
    }
}

// Both conversions must be exact inverses on well-formed text, including a character outside the
// Basic Multilingual Plane, which takes a surrogate pair in UTF-16.
TEST(WindowsText, Utf8AndUtf16BothWays) {
    EXPECT_EQ(win::utf8_to_wide("Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"),
              L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600");
    EXPECT_EQ(win::wide_to_utf8(L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600"),
              "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80");
    // Ill-formed input either way becomes U+FFFD.
    EXPECT_EQ(win::utf8_to_wide("a\xc3(b\xed\xa0\x80" "c"), L"a\uFFFD(b\uFFFD\uFFFD\uFFFD" L"c");
    // A low surrogate with no high one before it, and a high one at the very end. Each becomes the
    // three-byte UTF-8 form of U+FFFD.
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xDC01), L'b', static_cast<wchar_t>(0xD801), 0};
    EXPECT_EQ(win::wide_to_utf8(lone), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

// ---------------------------------------------------------------------------------------------
// Files

using Files = TempDir;

TEST_F(Files, LongNonAsciiPathsThroughEveryOperation) {
    fs::path deep = dir;
    while (deep.native().size() < 300) deep /= win::path_from_utf8("\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-0123456789");
    // Guards against a short temp folder: the operations below must really run past the
    // 260-character limit.
    ASSERT_GT(deep.native().size(), 260u);
    ASSERT_TRUE(create_dir_all(deep).ok());
    // Calling create_dir_all again on a folder that already exists must still succeed.
    EXPECT_TRUE(create_dir_all(deep).ok()) << "an existing folder is success";

    const fs::path file = deep / win::path_from_utf8("gr\xc3\xbc\xc3\x9f" "e.pak");
    ASSERT_TRUE(write_file(file, std::string_view("hello \xc3\xa9")).ok());
    auto meta = file_metadata(file);
    ASSERT_TRUE(meta.ok()) << meta.error().to_string();
    EXPECT_TRUE(meta->is_file);
    // Six ASCII bytes plus the two escaped bytes give 8. File lengths are in bytes, not
    // characters.
    EXPECT_EQ(meta->len, 8u);
    EXPECT_EQ(*read_to_string(file), "hello \xc3\xa9");

    auto appended = file_open_append(file);
    ASSERT_TRUE(appended.ok());
    ASSERT_TRUE(appended->write_all(std::string_view("!")).ok());
    ASSERT_TRUE(appended->sync_all().ok());
    // The appended byte makes 9. The length is read through the open handle after sync_all.
    EXPECT_EQ(*appended->len(), 9u);
    // The handle is closed before the rename so that it holds nothing that could refuse the move.
    appended->close();

    const fs::path moved = deep / L"moved.pak";
    // After the rename the old name must report not found, not merely fail.
    ASSERT_TRUE(file_rename(file, moved).ok());
    EXPECT_TRUE(io_error_is_not_found(file_metadata(file).error()));
    EXPECT_EQ(*read_to_string(moved), "hello \xc3\xa9!");

    // Wine's GetFinalPathNameByHandleW stops at 260 characters (error 234); Windows does not.
    auto canonical = path_canonicalize(moved);
    // Only a failure under Wine is excused, and then only with code 234. On Windows, or on
    // success, the canonical form must be literal and end in the deep name.
    if (!canonical.ok() && test::running_under_wine()) {
        EXPECT_EQ(canonical.error().os_code(), 234);
    } else {
        ASSERT_TRUE(canonical.ok()) << canonical.error().to_string();
        EXPECT_TRUE(canonical->native().starts_with(L"\\\\?\\")) << u8(*canonical);
        EXPECT_TRUE(u8(*canonical).ends_with("-0123456789\\moved.pak")) << u8(*canonical);
    }
    // A short folder, so canonicalization runs in a case that works under Wine as well.
    const fs::path short_one = dir / win::path_from_utf8("\xc3\xa9t\xc3\xa9");
    ASSERT_TRUE(create_dir_all(short_one / L"sub").ok());
    // Not literal on the way in: the canonical form is.
    auto short_canonical = path_canonicalize(fs::path(short_one.native().substr(4)) / L"sub" / L".." / L"sub");
    ASSERT_TRUE(short_canonical.ok()) << short_canonical.error().to_string();
    EXPECT_TRUE(short_canonical->native().starts_with(L"\\\\?\\")) << u8(*short_canonical);
    EXPECT_TRUE(u8(*short_canonical).ends_with("\\\xc3\xa9t\xc3\xa9\\sub")) << u8(*short_canonical);

    // The free-space query must work on a folder past 260 characters too.
    auto free = volume_free_space(deep);
    ASSERT_TRUE(free.ok()) << free.error().to_string();
    EXPECT_GT(*free, 0u);

    ASSERT_TRUE(file_remove(moved).ok());
    EXPECT_FALSE(file_metadata(moved).ok());
}

// A missing leaf gives 2 and a missing parent gives 3. Per the class table, both count as not
// found.
TEST_F(Files, ErrorsCarryWindowsCodes) {
    auto missing = file_metadata(dir / L"missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), 2);
    auto under_missing = file_symlink_metadata(dir / L"missing" / L"x");
    ASSERT_FALSE(under_missing.ok());
    EXPECT_EQ(under_missing.error().os_code(), 3);
    EXPECT_TRUE(io_error_is_not_found(under_missing.error()));

    ASSERT_TRUE(write_file(dir / L"f", std::string_view("x")).ok());
    // create_dir_all accepts an existing folder only. A file in the way gives 183, and nothing can
    // be created beneath that file.
    auto over_file = create_dir_all(dir / L"f");
    ASSERT_FALSE(over_file.ok());
    EXPECT_EQ(over_file.error().os_code(), 183);
    EXPECT_FALSE(create_dir_all(dir / L"f" / L"sub").ok());

    auto no_source = file_rename(dir / L"nothing", dir / L"target");
    ASSERT_FALSE(no_source.ok());
    EXPECT_EQ(no_source.error().os_code(), 2);
    // Opening for append never creates a missing file.
    EXPECT_FALSE(file_open_append(dir / L"nothing").ok()) << "append never creates";
    // The free-space query on a path whose folders are missing reports not found instead of
    // climbing to an existing parent.
    EXPECT_TRUE(io_error_is_not_found(volume_free_space(dir / L"missing" / L"deeper").error()));
}

// The target is longer than the source, so reading back exactly "NEW" shows the file was replaced,
// not overwritten in place.
TEST_F(Files, RenameReplacesAndReadToStringRefusesInvalidUtf8) {
    ASSERT_TRUE(write_file(dir / L"new", std::string_view("NEW")).ok());
    ASSERT_TRUE(write_file(dir / L"old", std::string_view("OLD, longer")).ok());
    ASSERT_TRUE(file_rename(dir / L"new", dir / L"old").ok());
    EXPECT_EQ(*read_to_string(dir / L"old"), "NEW");

    // \xff can never occur in UTF-8, so read_to_string must fail with invalid_data instead of
    // substituting characters.
    ASSERT_TRUE(write_file(dir / L"bad", std::string_view("ok \xff")).ok());
    auto bad = read_to_string(dir / L"bad");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), IoKind::invalid_data);
}

// Another program's handle refuses the rename: 32 when the source is held without delete
// sharing, 5 when the target is held open. Released, the same rename goes through.
TEST_F(Files, RenameRefusedWhileAnotherHandleHoldsAFile) {
    const fs::path from = dir / L"a.pak.dovra_dl";
    const fs::path to = dir / L"a.pak";
    ASSERT_TRUE(write_file(from, std::string_view("new")).ok());
    ASSERT_TRUE(write_file(to, std::string_view("old")).ok());
    {
        // Opened without FILE_SHARE_DELETE, so the source cannot be moved while this handle lives.
        // The rename fails with 32.
        win::Handle held(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr));
        ASSERT_TRUE(held.valid());
        auto r = file_rename(from, to);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().os_code(), 32) << r.error().to_string();
        EXPECT_TRUE(io_error_is_rename_interference(r.error()));
    }
    {
        // Even full sharing on the target, delete included, does not let the replace through: the
        // rename fails with 5.
        win::Handle held(CreateFileW(to.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held.valid());
        auto r = file_rename(from, to);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().os_code(), 5) << r.error().to_string();
        EXPECT_TRUE(io_error_is_rename_interference(r.error()));
    }
    // Both handles went out of scope above. The same rename now succeeds and the source content
    // replaces the target's.
    ASSERT_TRUE(file_rename(from, to).ok());
    EXPECT_EQ(*read_to_string(to), "new");
}

TEST_F(Files, OurOwnOpenFilesShareEverything) {
    // The version file's temporary is opened shared for reading, writing and deleting, so a
    // reader elsewhere never blocks its rename.
    auto writer = file_create(dir / L"v.tmp");
    // The writer stays open through the whole test, alongside a reader, and the rename still
    // succeeds.
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->write_all(std::string_view("{}")).ok());
    auto reader = file_open_read(dir / L"v.tmp");
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(file_rename(dir / L"v.tmp", dir / L"v.json").ok());
    // The reader, opened before the rename, keeps reading the same file under its new name; n is
    // the number of bytes read.
    char buf[8];
    auto n = reader->read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string_view(buf, *n), "{}");
}

TEST_F(Files, ReparsePointsAreRedirections) {
    ASSERT_TRUE(create_dir_all(dir / L"target").ok());
    ASSERT_TRUE(write_file(dir / L"target" / L"f", std::string_view("12345")).ok());

    // make_junction tries a real mount point first. If that fails, it falls back to a Unix
    // symbolic link made with ln.
    ASSERT_TRUE(test::make_junction(dir / L"junction", dir / L"target")) << GetLastError();
    // A folder link: Wine shows a Unix link to a file as a plain file, one to a folder as a
    // reparse point.
    ASSERT_TRUE(test::make_symlink(dir / L"link", dir / L"target", true)) << GetLastError();
    // symlink metadata does not follow the link: it reports a link that is neither folder nor
    // file.
    auto j = file_symlink_metadata(dir / L"junction");
    ASSERT_TRUE(j.ok()) << j.error().to_string();
    EXPECT_TRUE(j->is_symlink);
    EXPECT_FALSE(j->is_dir || j->is_file);
    // A path through the junction reaches the target's five-byte file.
    auto through = file_metadata(dir / L"junction" / L"f");
    ASSERT_TRUE(through.ok());
    EXPECT_EQ(through->len, 5u);
    // file_metadata follows the link to the target folder and no longer reports a link.
    auto followed = file_metadata(dir / L"junction");
    ASSERT_TRUE(followed.ok()) << followed.error().to_string();
    EXPECT_TRUE(followed->is_dir);
    EXPECT_FALSE(followed->is_symlink);

    auto l = file_symlink_metadata(dir / L"link");
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->is_symlink);
    auto lf = file_metadata(dir / L"link" / L"f");
    ASSERT_TRUE(lf.ok()) << lf.error().to_string();
    EXPECT_TRUE(lf->is_file);
    EXPECT_EQ(lf->len, 5u);
    // A plain folder must not be mistaken for a link.
    auto plain = file_symlink_metadata(dir / L"target");
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(plain->is_dir);
    EXPECT_FALSE(plain->is_symlink);
}

// A small tmpfs mapped as a drive (see full_disk.sh) answers 112 "disk full" on the write that
// does not fit.
TEST(FullDisk, WriteBeyondTheVolumeFails112) {
    // The drive comes from the environment. The test is skipped when the variable is unset or
    // empty, or when the volume cannot be queried.
    const char* drive = std::getenv("DOVRA_TEST_FULL_DISK");
    if (!drive || !*drive) GTEST_SKIP() << "no small volume mapped (DOVRA_TEST_FULL_DISK unset)";
    const fs::path root = win::path_from_utf8(drive);
    auto free = volume_free_space(root);
    if (!free.ok()) GTEST_SKIP() << drive << " is not mapped: " << free.error().to_string();
    // 8u << 20 is 8 MiB. The volume must have less free space than that for the writes below to
    // overflow it.
    ASSERT_LT(*free, 8u << 20) << "not a small volume";

    const fs::path file = root / L"fill.bin";
    auto out = file_create(file);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    // Sixteen blocks of 1 MiB make 16 MiB, twice the bound above, so some write must fail.
    std::vector<std::byte> block(1 << 20);
    Result<void, IoError> r;
    // The loop stops at the first failed write, leaving that write's error in r.
    for (int i = 0; i < 16 && r.ok(); ++i) r = out->write_all(block);
    // The handle is closed before the checks so the file can be removed at the end.
    out->close();
    ASSERT_FALSE(r.ok()) << "16 MiB fitted on the small volume";
    EXPECT_EQ(r.error().os_code(), 112);
    EXPECT_EQ(r.error().kind(), IoKind::storage_full);
    EXPECT_TRUE(r.error().to_string().ends_with(" (os error 112)")) << r.error().to_string();
    EXPECT_TRUE(file_remove(file).ok());
}

// ---------------------------------------------------------------------------------------------
// Known folders

TEST(Folders, LocalAppDataAndItsFreeSpace) {
    // The folder must be absolute, exist, end in AppData\Local, and have free space on its volume.
    auto local = known_folder_local_app_data();
    ASSERT_TRUE(local.ok()) << local.error().to_string();
    EXPECT_TRUE(local->is_absolute()) << u8(*local);
    EXPECT_TRUE(u8(*local).ends_with("\\AppData\\Local")) << u8(*local);
    EXPECT_TRUE(path_is_dir(*local));
    auto free = volume_free_space(*local);
    ASSERT_TRUE(free.ok()) << free.error().to_string();
    EXPECT_GT(*free, 0u);

    // current_exe is the path of the test program itself, which must be an existing .exe file.
    auto exe = current_exe();
    ASSERT_TRUE(exe.ok());
    EXPECT_TRUE(u8(exe->filename()).ends_with(".exe")) << u8(*exe);
    EXPECT_TRUE(file_metadata(*exe)->is_file);
}

// ---------------------------------------------------------------------------------------------
// Processes and threads

TEST(CommandLine, QuotingReadsBackThroughTheSystemParser) {
    // The cases cover an empty argument, embedded quotes, backslashes before a quote and at the
    // end, a tab, an option-like word and non-ASCII text.
    const std::vector<std::wstring> args = {
        L"plain", L"", L"two words", L"quo\"te", L"back\\slash", L"trailing\\", L"trail space\\", L"\\\"",
        L"\\\\\"x", L"tab\there", L"-XeFGOverrideSwapChainDisabled", L"\u00e9\u65e5",
    };
    // The program path is quoted because of its space. The system parser reads the first token by
    // different rules than the rest.
    std::wstring line = L"\"C:\\Program Files\\game.exe\"";
    for (const auto& a : args) {
        line.push_back(L' ');
        win::append_argument(line, a);
    }
    int argc = 0;
    // CommandLineToArgvW returns one allocation, freed with LocalFree at the end.
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    // argc counts the program name as well, hence one more than args.
    ASSERT_EQ(static_cast<std::size_t>(argc), args.size() + 1) << u8(fs::path(line));
    EXPECT_STREQ(argv[0], L"C:\\Program Files\\game.exe");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(argv[i + 1], args[i]) << i;
    LocalFree(argv);
}

using Processes = TempDir;

// ChildMode sets the environment the child inherits. Since the child is this same program, its
// startup hook writes its working folder and arguments to report and exits with kArgsExitCode
// before any test runs.
TEST_F(Processes, ChildGetsItsArgumentsAndWorkingFolderAndExitCode) {
    const fs::path report = dir / L"args.txt";
    ASSERT_TRUE(create_dir_all(dir / L"work \u00e9").ok());
    test::ChildMode mode(L"args", report);
    ChildCommand cmd = process_command_new(*current_exe());
    for (const char* a : {"two words", "quo\"te", "trailing\\", "", "\xc3\xa9"}) process_command_arg(cmd, a);
    // The working folder name has a space and a non-ASCII character.
    process_command_current_dir(cmd, dir / L"work \u00e9");
    auto child = process_spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    EXPECT_GT(child->id(), 0);
    auto code = process_wait(*child);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, test::kArgsExitCode);
    auto text = read_to_string(report);
    ASSERT_TRUE(text.ok());
    // The child may see its folder without the literal prefix it was given in.
    std::string cwd = u8(dir / L"work \u00e9");
    // The report gives the folder either with the literal prefix or without its first four
    // characters; whichever form it shows is accepted.
    if (!text->starts_with("cwd=" + cwd)) cwd = cwd.substr(4);
    // One line per argument after the cwd line, so the empty argument shows up as an empty line.
    EXPECT_EQ(*text, "cwd=" + cwd + "\ntwo words\nquo\"te\ntrailing\\\n\n\xc3\xa9\n");
}

TEST_F(Processes, DetachedChildStartsToo) {
    const fs::path report = dir / L"args.txt";
    test::ChildMode mode(L"args", report);
    ChildCommand cmd = process_command_new(*current_exe());
    // process_command_arg returns the command, so detach applies to the same command. A detached
    // child can still be waited on for its exit code.
    process_command_detach(process_command_arg(cmd, "detached"));
    auto child = process_spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    EXPECT_EQ(*process_wait(*child), test::kArgsExitCode);
    EXPECT_TRUE(read_to_string(report)->ends_with("\ndetached\n"));
}

TEST_F(Processes, MissingProgramFailsWithItsCode) {
    auto child = process_spawn(process_command_new(dir / L"missing.exe"));
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().os_code(), 2) << child.error().to_string();
    ChildCommand with_nul = process_command_new(*current_exe());
    // The length 10 keeps the embedded NUL in the string. A Windows command line cannot carry it,
    // so spawning must refuse with invalid_input.
    process_command_arg(with_nul, std::string("nul\0inside", 10));
    auto refused = process_spawn(with_nul);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), IoKind::invalid_input);
}

// The process list names each program by its file name as it was started, letter case kept.
TEST_F(Processes, ToolhelpWalkSeesARunningChildByItsFileName) {
    // Two copies of the test program with mixed-case names. The sleep mode keeps each child alive
    // for 60 seconds, long enough for the list to be read.
    const fs::path game = dir / L"dovraCLIENT-win64-Shipping.EXE";
    const fs::path backup = dir / L"DovraClient-Win64-Shipping.exe.bak";
    ASSERT_TRUE(CopyFileW(current_exe()->c_str(), game.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(current_exe()->c_str(), backup.c_str(), FALSE));
    test::ChildMode mode(L"sleep", {});
    auto a = process_spawn(process_command_new(game));
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto b = process_spawn(process_command_new(backup));
    ASSERT_TRUE(b.ok()) << b.error().to_string();

    auto names = running_process_names();
    ASSERT_TRUE(names.ok()) << names.error().to_string();
    int seen_game = 0, seen_backup = 0;
    for (const auto& n : *names) {
        // The names compare exactly, with case; each must appear once.
        seen_game += n == "dovraCLIENT-win64-Shipping.EXE";
        seen_backup += n == "DovraClient-Win64-Shipping.exe.bak";
    }
    EXPECT_EQ(seen_game, 1);
    EXPECT_EQ(seen_backup, 1);

    // Both children are killed and waited for so they do not outlive the test; &*a points at the
    // child held in the result.
    for (auto* c : {&*a, &*b}) {
        TerminateProcess(reinterpret_cast<HANDLE>(c->native_handle()), 0);
        (void)process_wait(*c);
    }
}

TEST(Threads, NamedThreadRunsAndJoins) {
    int ran = 0;
    // The name has a non-ASCII character, and 256 * 1024 requests a 256 KiB stack.
    auto t = thread_spawn_named("worker \xc3\xa9", 256 * 1024, [&] { ran = 1; });
    ASSERT_TRUE(t.ok());
    t->join();
    EXPECT_EQ(ran, 1);
    {
        // This handle is never joined explicitly; its destruction at the end of the block must
        // join, so ran is 2 afterwards.
        auto dropped = thread_spawn_named("dropped", 64 * 1024, [&] { ran = 2; });
        ASSERT_TRUE(dropped.ok());
    }
    EXPECT_EQ(ran, 2) << "dropping a thread joins it";
}

}  // namespace
}  // namespace dovra::platform::os

namespace dovra::platform::os {
namespace {

// ---------------------------------------------------------------------------------------------
// A planted system DLL beside a program

fs::path own_folder() {
    // 32768 wide characters holds any path. GetModuleFileNameW with nullptr gives this program's
    // path and returns the count copied, which trims the buffer.
    std::wstring buf(32768, L'\0');
    buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
    return fs::path(buf).parent_path();
}

// Runs the probe copied into `folder` beside the planted version.dll; what it found: the path of
// the version.dll it loaded, and what the DLL answered.
struct Probed {
    // The path of the version.dll the probe loaded, BOM and CR removed.
    std::string module;
    // The probe's second line: what the loaded DLL answered.
    std::string answer;
};
// The probe is copied into folder next to the planted version.dll from the planted subfolder
// beside this program. It gets its own path and the report path as arguments.
Probed run_probe(const fs::path& probe, const fs::path& folder) {
    const fs::path copy = folder / probe.filename();
    EXPECT_TRUE(CopyFileW(probe.c_str(), copy.c_str(), FALSE)) << GetLastError();
    const fs::path planted = own_folder() / L"planted" / L"version.dll";
    EXPECT_TRUE(CopyFileW(planted.c_str(), (folder / L"version.dll").c_str(), FALSE)) << GetLastError();
    const fs::path out = folder / L"probe.txt";
    std::wstring line;
    win::append_argument(line, copy.native());
    line += L' ';
    win::append_argument(line, out.native());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Started in the folder too: the working folder is searched as well where the search allows it.
    if (!CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi)) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
        return {};
    }
    // Waits at most 30 seconds. A probe still running would not report exit code 0, and the
    // expectation below fails.
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    auto text = read_to_string(out);
    // Without a report, an empty Probed comes back; both of its strings are empty.
    if (!text) return {};
    Probed p;
    const auto nl = text->find('\n');
    p.module = text->substr(0, nl);
    // A leading UTF-8 byte-order mark is dropped so the path compares as text.
    if (p.module.starts_with("\xEF\xBB\xBF")) p.module.erase(0, 3);
    // The answer lies between the first and second line breaks. When there is no second break,
    // find returns npos, the length wraps, and substr takes the rest.
    if (nl != std::string::npos) p.answer = text->substr(nl + 1, text->find('\n', nl + 1) - nl - 1);
    // Text mode ends the lines in CR LF.
    for (std::string* s : {&p.module, &p.answer}) {
        while (!s->empty() && s->back() == '\r') s->pop_back();
    }
    return p;
}

// Whether path lies in folder, either written with or without "\\?\".
bool starts_with_ignoring_case(std::string path, std::string folder) {
    for (std::string* s : {&path, &folder}) {
        if (s->starts_with("\\\\?\\")) s->erase(0, 4);
    }
    // A path shorter than the folder cannot lie in it.
    if (path.size() < folder.size()) return false;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(path[i])) != std::tolower(static_cast<unsigned char>(folder[i]))) return false;
    }
    return true;
}

// Wine prefers its own version.dll wherever a copy lies; told to prefer one on the disk (its
// per-program setting, which Windows ignores), it takes the first its search finds, as Windows
// does with a DLL that is not a known one.
void prefer_dlls_on_disk(const wchar_t* program) {
    // The value goes under HKEY_CURRENT_USER at Software\Wine\AppDefaults\<program>\DllOverrides,
    // named version. sizeof value includes the terminating NUL, as REG_SZ expects.
    const std::wstring key = std::wstring(L"Software\\Wine\\AppDefaults\\") + program + L"\\DllOverrides";
    const wchar_t value[] = L"native,builtin";
    EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"version", REG_SZ, value, sizeof value), ERROR_SUCCESS);
}

using PlantedDll = TempDir;

TEST_F(PlantedDll, ProgramsLoadSystemDllsFromTheSystemFolderOnly) {
    // Both probe names are set before either runs, so each starts with the disk copy preferred.
    prefer_dlls_on_disk(L"dovra-dll-probe-plain.exe");
    prefer_dlls_on_disk(L"dovra-dll-probe.exe");
    // A program built as usual loads the planted copy: the fixture plants where the loader looks.
    const Probed plain = run_probe(own_folder() / L"dovra-dll-probe-plain.exe", dir);
    // The plain probe must load the planted copy from dir and return the planted copy's answer,
    // which shows the planting itself works.
    EXPECT_TRUE(starts_with_ignoring_case(plain.module, u8(dir))) << plain.module;
    EXPECT_EQ(plain.answer, std::to_string(0x5EED));
    // Every program of the build takes the system's version.dll, whatever lies beside it.
    const Probed probed = run_probe(own_folder() / L"dovra-dll-probe.exe", dir);
    // Asserted first so an empty report cannot pass the negative checks that follow.
    ASSERT_FALSE(probed.module.empty());
    // This probe must load version.dll from outside dir, and its answer must differ from the
    // planted copy's.
    EXPECT_FALSE(starts_with_ignoring_case(probed.module, u8(dir))) << probed.module;
    EXPECT_NE(probed.answer, std::to_string(0x5EED));
}

}  // namespace
}  // namespace dovra::platform::os
