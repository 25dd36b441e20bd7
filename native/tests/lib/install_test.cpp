// The install folder, the game executable's path and the install id, on real files in a temporary
// home.

#include <gmock/gmock.h>

#include <regex>

#include "lib_fixture.hpp"
#include "support/os_codes.hpp"

namespace dovra::lib_test {
namespace {

using lib::game_exe_path;
using lib::get_install_id;
using lib::install_root;
using lib::load_or_create_install_id;

// Checks how the install folder, the game executable and the install id are found, using real
// files under the temporary home that HomeTest provides. install_root only computes a path below
// the known folder. game_exe_path looks for any entry at a fixed path below a root. The install id
// lives in install-id.json under the root: a usable id is read and left alone, and otherwise a
// fresh version-4 UUID is written in compact JSON, with missing folders created. get_install_id
// answers errors as text, and load_or_create_install_id keeps the system code. Parameterised
// tables pin which file contents are kept and which are replaced.
class InstallRoot : public HomeTest {};

TEST_F(InstallRoot, DovraInTheKnownFolder) {
    auto r = install_root();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, known_folder() / "Dovra");
    // install_root returns the path without creating it; folders appear only when an id is
    // written.
    EXPECT_FALSE(fs::exists(*r));  // computed, not created

#ifndef _WIN32
    // Linux names the folder in a second way: without XDG_DATA_HOME, below HOME.
    ::unsetenv("XDG_DATA_HOME");
    r = install_root();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, home() / ".local" / "share" / "Dovra");
#endif
}

TEST_F(InstallRoot, NoKnownFolder) {
    no_known_folder();
    auto r = install_root();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot determine local app data directory");

    // get_install_id needs the same known folder and fails with the same text before touching any
    // file.
    auto id = get_install_id();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), "Cannot determine local app data directory");
}

class GameExe : public HomeTest {};

TEST_F(GameExe, NotFoundNamesTheFullPath) {
    auto r = game_exe_path(root());
    ASSERT_FALSE(r.ok());
    // Built from preferred_separator so the expected text holds on both systems: a backslash on
    // Windows and a slash elsewhere.
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    EXPECT_EQ(r.error(), "Game executable not found: " + root().string() + sep + "Dovra" + sep + "Binaries" + sep +
                             "Win64" + sep + "DovraClient-Win64-Shipping.exe");
}

TEST_F(GameExe, AnyEntryAtThePathCounts) {
    put_file(exe(), "MZ");
    auto r = game_exe_path(root());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, exe());

    fs::remove(exe());
    // Only existence is tested, so a directory at the executable's path is accepted as well.
    fs::create_directories(exe());  // a folder of that name is found too
    r = game_exe_path(root());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, exe());
}

// ---------------------------------------------------------------------------------------------
// Install id

const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Every id test works on this one file below the root.
class InstallIdTest : public HomeTest {
protected:
    fs::path id_file() const { return root() / "install-id.json"; }
};

TEST_F(InstallIdTest, CreatedOnceWithMissingParentsThenReused) {
    // The root is absent at the start, so the first call must create the missing parents itself.
    ASSERT_FALSE(fs::exists(root()));
    auto first = get_install_id();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(std::regex_match(*first, kUuidV4)) << *first;
    const std::string written = slurp(id_file());
    EXPECT_EQ(written, "{\"id\":\"" + *first + "\"}");
    // 45 bytes: 7 for the opening {"id":", 36 for the UUID and 2 for the closing "}. The compact
    // form has no spaces or trailing newline.
    EXPECT_EQ(written.size(), 45u);

    auto again = get_install_id();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *first);
    // The second call only reads, so the file is unchanged.
    EXPECT_EQ(slurp(id_file()), written);
}

// name becomes the test's suffix, content is written as the file, and id is the answer expected
// from it.
struct KeptCase {
    const char* name;
    std::string content;
    std::string id;
};

class InstallIdKept : public InstallIdTest, public testing::WithParamInterface<KeptCase> {};

// Any non-empty id is taken as it stands, and the file is only read.
TEST_P(InstallIdKept, ReadAndLeftByteForByte) {
    put_file(id_file(), GetParam().content);
    auto id = load_or_create_install_id(root());
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    EXPECT_EQ(*id, GetParam().id);
    EXPECT_EQ(slurp(id_file()), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(
    Files, InstallIdKept,
    testing::Values(KeptCase{"Compact", R"({"id":"0b4f5a52-5bd4-4c6f-9e1f-2a3b4c5d6e7f"})",
                             "0b4f5a52-5bd4-4c6f-9e1f-2a3b4c5d6e7f"},
                    KeptCase{"OtherMembers", "{\"seen\": [1, {\"x\": null}], \"id\": \"abc\", \"more\": true}", "abc"},
                    KeptCase{"OneElementArray", R"(["from-an-array"])", "from-an-array"},
                    KeptCase{"WhiteSpaceAround", " \t\r\n{ \"id\" : \"spaced\" }\n\n", "spaced"},
                    KeptCase{"NotAUuidNotTrimmedNotLowered", R"({"id":"  Not A UUID  "})", "  Not A UUID  "},
                    KeptCase{"Escapes", R"({"id":"a\"b\u00e9"})", "a\"b\xC3\xA9"}),
    [](const testing::TestParamInfo<KeptCase>& p) { return std::string(p.param.name); });

struct ReplacedCase {
    const char* name;
    std::string content;
};

class InstallIdReplaced : public InstallIdTest, public testing::WithParamInterface<ReplacedCase> {};

// A replaced file holds only the fresh UUID in compact form, with nothing of the old content left.
TEST_P(InstallIdReplaced, NewIdWrittenInPlace) {
    put_file(id_file(), GetParam().content);
    auto id = load_or_create_install_id(root());
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    EXPECT_TRUE(std::regex_match(*id, kUuidV4)) << *id;
    EXPECT_EQ(slurp(id_file()), "{\"id\":\"" + *id + "\"}");
}

// The rejected forms are: an empty id, an empty file, a leading byte order mark, text or a second
// value after the first, no id, a repeated id, a non-string id, a bare string, arrays not of
// exactly one element, invalid UTF-8 and truncated JSON.
INSTANTIATE_TEST_SUITE_P(
    Files, InstallIdReplaced,
    testing::Values(ReplacedCase{"EmptyId", R"({"id":""})"}, ReplacedCase{"EmptyFile", ""},
                    ReplacedCase{"ByteOrderMark", "\xEF\xBB\xBF{\"id\":\"abc\"}"},
                    ReplacedCase{"TextAfterValue", R"({"id":"abc"} x)"},
                    ReplacedCase{"SecondValue", R"({"id":"abc"}{"id":"def"})"},
                    ReplacedCase{"MissingId", R"({"other":"abc"})"},
                    ReplacedCase{"RepeatedId", R"({"id":"abc","id":"def"})"},
                    ReplacedCase{"NumberId", R"({"id":42})"}, ReplacedCase{"BareString", R"("abc")"},
                    ReplacedCase{"EmptyArray", "[]"}, ReplacedCase{"TwoElementArray", R"(["abc","def"])"},
                    ReplacedCase{"NotUtf8", "{\"id\":\"\xFF\xFE\"}"}, ReplacedCase{"CutShort", R"({"id":"0b4f5a52-5bd4)"}),
    [](const testing::TestParamInfo<ReplacedCase>& p) { return std::string(p.param.name); });

TEST_F(InstallIdTest, UnusableFileThatCannotBeReplacedAnswersTheSystemError) {
    // install-id.json is a folder: it cannot be read, and the new id cannot be written.
    fs::create_directories(id_file());
    auto first = get_install_id();
    ASSERT_FALSE(first.ok());
    // A folder can be neither read nor replaced, so the write's system error is the answer.
    // get_install_id gives it as text, and load_or_create_install_id below keeps the numeric code.
    EXPECT_EQ(first.error(), test::os_error_text(test::is_a_directory_code, "Is a directory (os error 21)"));
    auto direct = load_or_create_install_id(root());
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().os_code(), test::is_a_directory_code);
}

// A read-only file with an id is only read; one without cannot be replaced, and the call answers
// the system's refusal. Root writes read-only files anyway (on Linux, and under Wine run as root):
// there the second half cannot happen and is skipped.
TEST_F(InstallIdTest, ReadOnlyFileIsOnlyReadAndAnUnusableOneIsRefused) {
    const std::string kept = R"({"id":"0b4f5a52-5bd4-4c6f-9e1f-2a3b4c5d6e7f"})";
    put_file(id_file(), kept);
    const auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    // Write permission is removed for owner, group and others, so only a reader may use the file.
    fs::permissions(id_file(), writable, fs::perm_options::remove);
    auto id = get_install_id();
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, "0b4f5a52-5bd4-4c6f-9e1f-2a3b4c5d6e7f");
    EXPECT_EQ(slurp(id_file()), kept);

    // The file is made writable just long enough to empty it, then made read-only again. An empty
    // file needs replacing, which the missing write bit then forbids.
    fs::permissions(id_file(), fs::perms::owner_write, fs::perm_options::add);
    put_file(id_file(), "");
    fs::permissions(id_file(), writable, fs::perm_options::remove);
    // This probe opens the file for append: if that works, this user ignores the read-only bit,
    // and the refusal below cannot happen.
    if (std::ofstream(id_file(), std::ios::binary | std::ios::app)) {
        GTEST_SKIP() << "this user writes read-only files";
    }
    id = get_install_id();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), test::os_error_text(test::access_denied_code, "Permission denied (os error 13)"));
    // The refused write leaves the empty file as it was.
    EXPECT_EQ(slurp(id_file()), "");
}

TEST_F(InstallIdTest, RootThatCannotBeCreated) {
    fs::remove_all(known_folder());
    // A plain file where the known folder should be makes creating the root below it fail; the
    // file is left in place.
    put_file(known_folder(), "a file where the folder should be");
    auto id = get_install_id();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), test::os_error_text(test::not_a_directory_code, "Not a directory (os error 20)"));
    EXPECT_FALSE(fs::is_directory(known_folder()));
}

// Quote, backslash and newline are escaped on the way out, and parse_install_id restores them
// exactly.
TEST(InstallIdJson, CompactFormEscapesTheId) {
    EXPECT_EQ(lib::serialize_install_id({"a\"b\\c\n"}), R"({"id":"a\"b\\c\n"})");
    auto back = lib::parse_install_id(lib::serialize_install_id({"a\"b\\c\n"}));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->id, "a\"b\\c\n");
}

}  // namespace
}  // namespace dovra::lib_test
