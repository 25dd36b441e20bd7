/*
 * Checks the manifest rules: release versions, patch bases, SHA256 digests, relative manifest
 * paths and whole manifests. validate_manifest_path returns an optional message naming the first
 * rule a path breaks, so each case asserts the exact text, and the mixed cases pin the order in
 * which the rules are tried. validate_manifest is checked for its file cap, its digest checks and
 * its 64-bit total size, including which refusal is reported when several apply.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/rules.hpp"
#include "selfupdate/selfupdate.hpp"

namespace dovra::manifest {
namespace {

TEST(ReleaseVersion, ThreeRunsOfAsciiDigits) {
    // Leading zeros and a digit run far wider than any integer type are both accepted, so the
    // check is on the characters and never parses a number.
    for (std::string_view ok : {"1.2.3", "0.0.0", "01.002.0003", "123456789012345678901234567890.0.7"}) {
        EXPECT_TRUE(is_release_version(ok)) << ok;
    }
    // Each part must be plain ASCII digits: empty parts, a fourth part, a sign, a prefix letter,
    // surrounding spaces and multibyte UTF-8 sequences are all refused.
    for (std::string_view bad : {"", "1.2", "1.2.3.4", "1..3", "1.2.3.", ".1.2", "v1.2.3", "1.2.3 ", " 1.2.3",
                                 "1.2.-3", "1.2.\xD9\xA3" /* ARABIC-INDIC DIGIT THREE */, "1.2.\xEF\xBC\x93"}) {
        EXPECT_FALSE(is_release_version(bad)) << bad;
    }
}

TEST(PatchBase, NoneOrAReleaseVersion) {
    for (std::string_view ok : {"none", "2.0.1"}) EXPECT_TRUE(is_patch_base(ok)) << ok;
    // Only the exact lowercase "none" is accepted as the marker; other casings, a trailing space
    // and a two-part version all fail.
    for (std::string_view bad : {"None", "NONE", "", "none ", "2.0"}) EXPECT_FALSE(is_patch_base(bad)) << bad;
}

TEST(Sha256Digest, SixtyFourHexDigitsInAnyCase) {
    const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string upper = lower;
    // The cast through unsigned char keeps std::toupper away from negative values, where it is
    // undefined.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(is_sha256_digest(lower));
    EXPECT_TRUE(is_sha256_digest(upper));
    // Case may also change within one digest.
    EXPECT_TRUE(is_sha256_digest("AbCdEf" + lower.substr(6)));
    // Lengths 63 and 65 both fail, so exactly 64 characters are needed; the 'g' case shows that
    // only hex letters count.
    EXPECT_FALSE(is_sha256_digest(lower.substr(1)));
    EXPECT_FALSE(is_sha256_digest(lower + "0"));
    EXPECT_FALSE(is_sha256_digest("g" + lower.substr(1)));
    EXPECT_FALSE(is_sha256_digest(""));
}

// Expected messages, compared by exact text, so any change to the wording in the validator must be
// mirrored here.
constexpr std::string_view EMPTY = "manifest path is empty";
constexpr std::string_view RELATIVE = "manifest path must be relative";
constexpr std::string_view SLASHES = "manifest path must use forward slashes";
constexpr std::string_view OWNED = "manifest path targets launcher-owned metadata";
constexpr std::string_view TRAVERSAL = "manifest path contains a traversal component";
constexpr std::string_view EMPTY_COMPONENT = "manifest path contains an empty component";
constexpr std::string_view CONTROL = "manifest path contains a control character";
constexpr std::string_view NON_PORTABLE = "manifest path contains a non-portable filename character";
constexpr std::string_view TRAILING = "manifest path component ends with a space or dot";
constexpr std::string_view DEVICE = "manifest path contains a reserved Windows device name";

TEST(ManifestPath, EachRuleWithItsMessage) {
    struct Case {
        std::string_view path;
        std::string_view message;
    };
    // Launcher-owned names match without regard to case, even with the temporary suffix. The
    // device rule looks at the name before the first dot and ignores spaces before an extension,
    // but a name that ends in a space hits the trailing rule first.
    const Case cases[] = {
        {"", EMPTY},
        {"/Game/a.pak", RELATIVE},
        {"/", RELATIVE},
        {"Game\\a.pak", SLASHES},
        {"VERSION.JSON", OWNED},
        {"Install-Id.json", OWNED},
        {"version.json.DOVRA_TMP", OWNED},
        {"a/./b", TRAVERSAL},
        {"../a", TRAVERSAL},
        {"Game/..", TRAVERSAL},
        {"a//b", EMPTY_COMPONENT},
        {"a/", EMPTY_COMPONENT},
        {"a\tb", CONTROL},
        {std::string_view("a\0b", 3), CONTROL},
        {"a/b\x7f", CONTROL},
        {"a/b\xC2\x85", CONTROL},  // NEXT LINE, U+0085
        {"a/\xC2\x9F", CONTROL},
        {"C:/a", NON_PORTABLE},
        {"a/b?c", NON_PORTABLE},
        {"a<b", NON_PORTABLE},
        {"a>b", NON_PORTABLE},
        {"a\"b", NON_PORTABLE},
        {"a|b", NON_PORTABLE},
        {"a*b", NON_PORTABLE},
        {"a/b.", TRAILING},
        {"a/b ", TRAILING},
        {"a/...", TRAILING},
        {"con", DEVICE},
        {"con.txt", DEVICE},
        {"Data/nul.tar.gz", DEVICE},
        {"COM1.bin", DEVICE},
        {"lpt9", DEVICE},
        {"CONIN$", DEVICE},
        {"conout$.log", DEVICE},
        {"Aux", DEVICE},
        {"PRN.x", DEVICE},
        {"COM\xC2\xB2", DEVICE},    // superscript two
        {"lpt\xC2\xB9.dat", DEVICE},  // superscript one
        {"COM\xC2\xB3", DEVICE},
        // Windows ignores the spaces before the extension.
        {"NUL .pak", DEVICE},
        {"Data/com1  .txt", DEVICE},
        {"Lpt3 .log", DEVICE},
        {"nul ", TRAILING},
        // The first broken rule wins: whole-path rules first, then component by component, each
        // component through all its tests.
        {"./a\\b", SLASHES},
        {"/a\\b", RELATIVE},
        {"a/./b<", TRAVERSAL},
        {"a<\t", CONTROL},
        {"a<b/\t", NON_PORTABLE},
        {"aux./b", TRAILING},
        {"x//..", EMPTY_COMPONENT},
    };
    // ASSERT stops this case before the optional is dereferenced, which would be undefined if it
    // were empty.
    for (const auto& c : cases) {
        auto message = validate_manifest_path(c.path);
        ASSERT_TRUE(message.has_value()) << c.path;
        EXPECT_EQ(*message, c.message) << c.path;
    }
}

// The game shares the install folder with the self-update installation: nothing of it may be written
// by a manifest, under any name Windows opens as one of its names.
TEST(ManifestPath, SelfUpdateInstallationIsRefused) {
    // The message is SELF_UPDATE_FILES, ": " and the path exactly as given. The first component
    // matches without regard to case and after trailing dots and spaces are dropped, and
    // "current." with any suffix is refused. Everything beneath these names is refused even where
    // a later component breaks another rule.
    for (std::string_view path :
         {"Update.exe", "UPDATE.EXE", "update.exe.", "Update.exe /x", "UpdateNix", "updatenix", "current",
          "current/dovra-launcher.exe", "CURRENT/WebView2Loader.dll", "Current. . /sq.version", "current.next/a",
          "current.old", "CURRENT.STAGING/x/y", "current.anything", "packages", "Packages/dovra-1.0.2-full.tar.zst",
          "packages/.staging-id", ".update.lock", ".DOWNLOAD.LOCK", "UpdateNix.log", "updatenix.LOG ",
          // Whole-path rule: before the component rules.
          "current/./x", "current/", "packages//a", "current/nul", "Update.exe/a<b"}) {
        auto message = validate_manifest_path(path);
        ASSERT_TRUE(message.has_value()) << path;
        EXPECT_EQ(*message, std::string(SELF_UPDATE_FILES) + ": " + std::string(path));
    }
    // The launcher's own names keep their message; the same names deeper down are game files.
    EXPECT_EQ(validate_manifest_path("version.json"), std::string(OWNED));
    // The first component here is "..", so the traversal rule fires; only a first component is
    // compared against the self-update names.
    EXPECT_EQ(validate_manifest_path("../current"), std::string(TRAVERSAL));
    // Near names pass: a longer or suffixed first component other than "current.", the same names
    // in deeper folders, and the lock names without their leading dot.
    for (std::string_view ok : {"Game/current/x", "x/Update.exe", "Game/packages", "currently.pak", "current_/a",
                                "currents", "packages2/a", "Update.exe.bak", "Update.ex", "UpdateNix.log.1",
                                "update.lock", "download.lock"}) {
        EXPECT_EQ(validate_manifest_path(ok), std::nullopt) << ok;
    }
}

// Every name the self-update layout gives a file or folder of the installation is refused.
TEST(ManifestPath, SelfUpdateLayoutNamesAreRefused) {
    namespace su = platform::selfupdate;
    // The names come from the self-update layout constants, so a layout name the validator does
    // not know fails here, both as a bare name and as a parent folder.
    for (std::string_view name : {su::CURRENT_DIR, su::PACKAGES_DIR, su::STAGING_DIR, su::NEXT_DIR, su::OLD_DIR,
                                  su::UPDATER_LOG_FILE, su::UPDATER_LOCK_FILE, su::DOWNLOAD_LOCK_FILE}) {
        EXPECT_TRUE(validate_manifest_path(name).has_value()) << name;
        EXPECT_TRUE(validate_manifest_path(std::string(name) + "/x").has_value()) << name;
    }
}

TEST(ManifestPath, PortableRelativePathsAreAccepted) {
    // Device names need an exact match: COM0, COM10, LPT0, conin and longer stems are not
    // reserved. Non-ASCII names, inner spaces and ".." inside a name are accepted.
    for (std::string_view ok : {"x/version.json", "version.json.dovra_dl", ".hidden/file", "aux_file.txt", "com0",
                                "COM10.log", "LPT0", "COM\xC2\xB9x", "Game/Content/Paks/pak-01.pak", "a b/c d.txt",
                                "Donn\xC3\xA9""es/\xC3\xA9t\xC3\xA9.txt", "\xE6\x96\x87\xE4\xBB\xB6", "a..b/c.d",
                                "conin", "nul_/x"}) {
        EXPECT_EQ(validate_manifest_path(ok), std::nullopt) << ok;
    }
}

// Sixty-four 'e' characters form a well-formed lowercase digest.
const std::string DIGEST(64, 'e');

// Fills base and patch with copies of one entry of size 1. The 60000 + 40000 case below passes
// even with repeated paths, so these tests do not depend on paths being unique.
Manifest with_files(std::size_t base, std::size_t patch, const std::string& digest = DIGEST) {
    Manifest m{"1.0.1", "1.0.0", {}, {"1.0.0", {}}};
    m.base.files.assign(base, ManifestFile{"Game/a.pak", digest, 1});
    m.patch.files.assign(patch, ManifestFile{"Game/b.pak", digest, 1});
    return m;
}

TEST(ValidateManifest, FileCountComesFirst) {
    // MAX_MANIFEST_FILES is an inclusive limit, and it counts base and patch files together: 60000
    // + 40000 passes, and 50000 + 50001 fails.
    EXPECT_TRUE(validate_manifest(with_files(MAX_MANIFEST_FILES, 0)).ok());
    EXPECT_TRUE(validate_manifest(with_files(60000, 40000)).ok());
    EXPECT_TRUE(validate_manifest(with_files(0, 0)).ok());
    // Refused before any digest is looked at.
    for (auto m : {with_files(MAX_MANIFEST_FILES + 1, 0, "bad"), with_files(50000, 50001, "bad")}) {
        auto r = validate_manifest(m);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "manifest contains too many files; maximum is 100000");
    }
}

TEST(ValidateManifest, DigestsAndTotalSizeInListOrder) {
    // half is 2^63, so two such sizes add up to 2^64, one past the largest uint64 value.
    const std::uint64_t half = std::uint64_t{1} << 63;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

    Manifest bad_patch_digest = with_files(2, 1);
    bad_patch_digest.patch.files[0].sha256 = DIGEST.substr(1);
    // Both base files are valid, so the refusal comes from the patch list.
    EXPECT_EQ(validate_manifest(bad_patch_digest).error(), "manifest contains an invalid SHA256 digest");

    Manifest overflow = with_files(1, 1);
    overflow.base.files[0].size_bytes = half;
    overflow.patch.files[0].size_bytes = half;
    EXPECT_EQ(validate_manifest(overflow).error(), "manifest total size overflow");
    // The message is also available from a function, for callers that build the same error.
    EXPECT_EQ(total_size_overflow_error(), "manifest total size overflow");

    // A file's digest is checked before its size is added.
    Manifest digest_first = with_files(2, 0);
    // Adding both halves would overflow, but the second file's invalid digest is reported first
    // because each file is checked in full before its size is added.
    digest_first.base.files[0].size_bytes = half;
    digest_first.base.files[1].size_bytes = half;
    digest_first.base.files[1].sha256 = "XYZ";
    EXPECT_EQ(validate_manifest(digest_first).error(), "manifest contains an invalid SHA256 digest");

    // One file of the maximum size passes, and adding a zero-byte file keeps the total at the
    // maximum. Only one more byte overflows, so the limit is wrapping past 2^64 - 1 and not some
    // lower cap.
    Manifest largest = with_files(1, 0);
    largest.base.files[0].size_bytes = max;
    EXPECT_TRUE(validate_manifest(largest).ok());
    largest.patch.files.push_back(ManifestFile{"b", DIGEST, 0});
    EXPECT_TRUE(validate_manifest(largest).ok());
    largest.patch.files[0].size_bytes = 1;
    EXPECT_EQ(validate_manifest(largest).error(), "manifest total size overflow");

    // Upper-case digests pass (a record built in code need not have been lower-cased).
    EXPECT_TRUE(validate_manifest(with_files(1, 1, std::string(64, 'F'))).ok());
}

}  // namespace
}  // namespace dovra::manifest
