// The framework's text rules and the not-installed diagnostics: versions, the feed, file names,
// the locator's detail texts and how the diagnostics read an installation on the disk.
#include <gtest/gtest.h>

#include "launcher_update/launcher_update.hpp"
#include "selfupdate_fixture.hpp"

namespace dovra::selfupdate_test {
namespace {

namespace lu = launcher_update;

// Each row is checked both ways, so it also tests antisymmetry. "1.0.10" against "1.0.9" wants 1,
// so numeric parts compare as numbers, not text. A leading "v" and "+build" metadata are ignored.
// A prerelease ranks below its release. Numeric prerelease parts compare as numbers, so "beta.2"
// is below "beta.11".
TEST(SemVer, PrecedenceTable) {
    struct Case {
        const char* a;
        const char* b;
        // The sign expected from compare_semver(a, b): -1, 0 or 1.
        int want;
    };
    const Case cases[] = {
        {"1.0.1", "1.0.2", -1},       {"1.0.10", "1.0.9", 1},        {"2.0.0", "1.99.99", 1},
        {"1.0.0", "1.0.0", 0},        {"v1.0.0", "1.0.0", 0},        {"1.0.0+build.7", "1.0.0", 0},
        {"1.0.0-rc.1", "1.0.0", -1},  {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},                   {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta", 1},                             {"1.0.1-rc.1", "1.0.0", 1},
    };
    for (const auto& c : cases) {
        auto a = su::parse_semver(c.a);
        auto b = su::parse_semver(c.b);
        // ASSERT ends the test on a failed parse, so the dereferences below run only when both
        // versions parsed.
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(su::compare_semver(*a, *b), c.want) << c.a << " vs " << c.b;
        // Swapping the operands must negate the result; for equal rows -0 is still 0.
        EXPECT_EQ(su::compare_semver(*b, *a), -c.want) << c.b << " vs " << c.a;
    }
    // Rejected forms: fewer or more than three core parts, a leading zero in a core number or a
    // numeric prerelease part, an empty part after "-" or "+", a non-digit or empty part, a space,
    // and a leading minus.
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.x", "1..0", "1.0.0-a b",
                            "-1.0.0", "1.0.0+"}) {
        EXPECT_FALSE(su::parse_semver(bad)) << bad;
    }
}

// Dots are accepted inside or at the start of a name; only "." and ".." alone are refused.
TEST(FileName, OnlyPlainNamesPass) {
    for (const char* ok : {"dovra-launcher-1.0.2-full.tar.zst", "a", "..hidden", "a..b"}) {
        EXPECT_TRUE(su::is_plain_file_name(ok)) << ok;
    }
    // The length 8 keeps the embedded NUL and ".tar" in the string; built from the bare literal it
    // would end at "pkg".
    const std::string with_nul("pkg\0.tar", 8);
    // Refused: empty, the two dot names, any forward or back slash, a drive-style colon, and an
    // embedded NUL.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                            std::string("a/b"), std::string("/etc/passwd"), std::string("a\\b"), std::string("C:x"),
                            with_nul}) {
        EXPECT_FALSE(su::is_plain_file_name(bad)) << bad;
    }
}

// Builds one feed asset in the feed's capitalised keys. SHA256 is in mixed case, SHA1 is empty,
// NotesMarkdown is null and Extra is an unknown nested object, so each use also exercises the
// parser's tolerance. Callers vary only the file name, version, type and package id.
std::string asset(std::string_view file_name, std::string_view version = "1.0.2", std::string_view type = "Full",
                  std::string_view id = "dovra-launcher") {
    return R"({"PackageId":")" + std::string(id) + R"(","Version":")" + std::string(version) + R"(","Type":")" +
           std::string(type) + R"(","FileName":")" + std::string(file_name) +
           R"(","SHA1":"","SHA256":"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789","Size":12,)"
           R"("NotesMarkdown":null,"NotesHtml":"<p>x</p>","Extra":{"a":[1,2]}})";
}

TEST(ReleaseFeed, ReadsAssetsAndSkipsUnknownKeys) {
    // "Other" at the top level and "Extra" inside the asset are keys the parser must skip.
    auto feed = su::parse_release_feed(R"({"Other":1,"Assets":[)" + asset("p.tar.zst") + "]}");
    ASSERT_TRUE(feed) << feed.error().detail;
    ASSERT_EQ(feed->assets.size(), 1u);
    const auto& a = feed->assets[0];
    EXPECT_EQ(a.file_name, "p.tar.zst");
    EXPECT_EQ(a.size, 12u);
    // The mixed-case digest from asset() comes back lowercased.
    EXPECT_EQ(a.sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(a.notes_html, "<p>x</p>");
    // A null NotesMarkdown reads as an empty string.
    EXPECT_TRUE(a.notes_markdown.empty());
}

// Each body must fail as a feed error. Its detail must start with the fixed prefix and contain the
// row's fragment; only a substring is matched, so the rest of the detail can name the offending
// value.
TEST(ReleaseFeed, RefusesWhatCannotBeTrusted) {
    struct Case {
        std::string body;
        const char* want;
    };
    // The rows cover a top-level array, path-like and empty file names, a digest of the wrong
    // length, a missing SHA256, a negative size, text after the closing brace, and a repeated key.
    const Case cases[] = {
        {"[]", "invalid type"},
        {"{\"Assets\":[" + asset("../../evil") + "]}", "is not a plain file name"},
        {"{\"Assets\":[" + asset("sub/p.tar.zst") + "]}", "is not a plain file name"},
        {"{\"Assets\":[" + asset("") + "]}", "is not a plain file name"},
        {R"({"Assets":[{"PackageId":"x","Version":"1.0.0","Type":"Full","FileName":"p","SHA256":"00","Size":1}]})",
         "is not a SHA-256 digest"},
        {R"({"Assets":[{"PackageId":"x","Version":"1.0.0","Type":"Full","FileName":"p","Size":1}]})", "asset without SHA256"},
        {R"({"Assets":[{"PackageId":"x","Version":"1.0.0","Type":"Full","FileName":"p","SHA256":"x","Size":-1}]})",
         "invalid"},
        {"{\"Assets\":[" + asset("p") + "]} x", "trailing characters"},
        {"{\"Assets\":[],\"Assets\":[]}", "duplicate field"},
    };
    for (const auto& c : cases) {
        auto feed = su::parse_release_feed(c.body);
        ASSERT_FALSE(feed) << c.body;
        EXPECT_EQ(feed.error().kind, su::SelfUpdateErrorKind::feed);
        EXPECT_NE(feed.error().detail.find(c.want), std::string::npos) << c.body << " -> " << feed.error().detail;
        EXPECT_TRUE(feed.error().detail.starts_with("release feed is invalid: ")) << feed.error().detail;
    }
}

TEST(ReleaseFeed, PicksTheNewestFullPackageOfOurIdAboveTheInstalledVersion) {
    // The feed holds full packages 1.0.1, 1.0.3, 1.0.2 and 1.0.3-rc.1, a Delta 1.0.4, and a 9.0.0
    // of another id.
    auto feed = su::parse_release_feed("{\"Assets\":[" + asset("a", "1.0.1") + "," + asset("b", "1.0.3") + "," +
                                       asset("c", "1.0.2") + "," + asset("d", "1.0.4", "Delta") + "," +
                                       asset("e", "9.0.0", "Full", "other-app") + "," + asset("f", "1.0.3-rc.1") + "]}");
    ASSERT_TRUE(feed);
    // From 1.0.1 the pick must be "b" (1.0.3). The delta and the other id are passed over, and
    // 1.0.3-rc.1 ranks below 1.0.3. base_release is "a", the asset whose version equals the
    // installed one.
    auto up = su::pick_update(*feed, "dovra-launcher", "1.0.1");
    ASSERT_EQ(up.kind, su::SelfUpdateCheck::Kind::update_available);
    EXPECT_EQ(up.update->release.file_name, "b");
    ASSERT_TRUE(up.update->base_release);
    EXPECT_EQ(up.update->base_release->file_name, "a");

    // When the installed version equals or exceeds the newest, the result is none_newer. No asset
    // with the id, or an empty feed, gives no_releases.
    EXPECT_EQ(su::pick_update(*feed, "dovra-launcher", "1.0.3").kind, su::SelfUpdateCheck::Kind::none_newer);
    EXPECT_EQ(su::pick_update(*feed, "dovra-launcher", "2.0.0").kind, su::SelfUpdateCheck::Kind::none_newer);
    EXPECT_EQ(su::pick_update(*feed, "no-such-app", "1.0.0").kind, su::SelfUpdateCheck::Kind::no_releases);
    auto empty = su::parse_release_feed(R"({"Assets":[]})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(su::pick_update(*empty, "dovra-launcher", "1.0.0").kind, su::SelfUpdateCheck::Kind::no_releases);
    // A prerelease of the next version ranks above the installed release.
    auto rc = su::parse_release_feed("{\"Assets\":[" + asset("rc", "1.0.2-rc.1") + "]}");
    ASSERT_TRUE(rc);
    EXPECT_EQ(su::pick_update(*rc, "dovra-launcher", "1.0.1").kind, su::SelfUpdateCheck::Kind::update_available);
}

TEST(ReleaseFeed, UrlCarriesTheEncodedQuery) {
    // The path is the base URL, then "releases.", the OS name and ".json". Query values are
    // percent-encoded: "+" becomes %2B, space %20, "&" %26 and "=" %3D, so "a&b=c" stays one
    // stagingId value.
    EXPECT_EQ(su::release_feed_url("http://127.0.0.1:1/launcher/", "linux", "1.0.1+b 2", "dovra-launcher", "a&b=c"),
              "http://127.0.0.1:1/launcher/releases.linux.json?localVersion=1.0.1%2Bb%202&id=dovra-launcher&stagingId=a%26b%3Dc");
}

// The first rule that matches wins. The first row also contains "Update.exe missing", yet it is
// auto-locate-failed because that rule comes earlier. The lowercase "update.exe" and "updatenix"
// rows fall to "other", so the matching is case-sensitive.
TEST(NotInstalledKind, FirstMatchingRuleInOrder) {
    struct Case {
        const char* detail;
        const char* kind;
    };
    const Case cases[] = {
        {"auto-locate failed: not in current; Update.exe missing", "auto-locate-failed"},
        {"Update.exe does not exist; Manifest file missing", "update-binary-missing"},
        {"UpdateNix does not exist at the expected path /x/UpdateNix", "update-binary-missing"},
        {"Manifest file sq.version does not exist", "manifest-missing"},
        {"cannot read sq.version", "manifest-missing"},
        {"update.exe does not exist", "other"},
        {"updatenix is gone", "other"},
        {"", "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(lu::not_installed_kind(c.detail), c.kind) << c.detail;
}

// Matching works on whole components and folds ASCII case. "Dovra2" and "Dovr" are not under
// "Dovra". Trailing slashes on either side do not matter, and an empty prefix matches anything. A
// relative path never matches an absolute prefix. ".." is not resolved, so "/a/../b" is not under
// "/a/b".
TEST(PathStartsWithIgnoreCase, ComponentsComparedWhole) {
    struct Case {
        const char* path;
        const char* prefix;
        bool want;
    };
    const Case cases[] = {
        {"/home/u/.local/share/Dovra/current/dovra-launcher", "/home/u/.local/share/Dovra", true},
        {"/HOME/U/.LOCAL/share/dovra/CURRENT/x", "/home/u/.local/share/Dovra/current", true},
        {"/home/u/.local/share/Dovra2/current/x", "/home/u/.local/share/Dovra", false},
        {"/home/u/.local/share/Dovr", "/home/u/.local/share/Dovra", false},
        {"/home/u", "/home/u/.local", false},
        {"relative/x", "/relative", false},
        {"/a/b", "", true},
        {"/a/b/", "/a/b", true},
        {"/a/b", "/a/b/", true},
        {"/a/./b", "/a/./b", true},
        {"/a/../b", "/a/b", false},
        {"/caf\xc3\xa9/x", "/CAF\xc3\xa9", true},
        {"/caf\xc3\xa9/x", "/CAF\xc3\x89", false},  // only ASCII letters fold
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lu::path_starts_with_ignore_case(c.path, c.prefix), c.want) << c.path << " / " << c.prefix;
    }
}

class Diagnostics : public HomeTest {};

TEST_F(Diagnostics, ExeLocationAndProbesFromTheDisk) {
    install();
    struct Case {
        fs::path exe;
        const char* location;
        bool under_current;
    };
    const fs::path data = known_folder();
    // exe_location is install-current for the root's current folder, in any letter case;
    // install-root for the root itself, including a "currentx" folder in it; and outside-install
    // for anything else. exe_under_current is true whenever any folder on the path is named
    // current in any case, even outside the root or not directly above the executable.
    const Case cases[] = {
        {launcher_exe(), "install-current", true},
        {data / "DOVRA" / "Current" / "dovra-launcher", "install-current", true},
        {root() / "dovra-launcher", "install-root", false},
        {data / "Dovra2" / "current" / "dovra-launcher", "outside-install", true},
        {home() / "Downloads" / "dovra-launcher", "outside-install", false},
        {dir_ / "elsewhere" / "CURRENT" / "x" / "dovra-launcher", "outside-install", true},
        {data / "Dovra" / "currentx" / "dovra-launcher", "install-root", false},
    };
    for (const auto& c : cases) {
        auto d = lu::probe_locator(Result<fs::path, IoError>(c.exe), Result<fs::path, std::string>(root()));
        EXPECT_EQ(d.exe_location, c.location) << c.exe;
        EXPECT_EQ(d.exe_under_current, c.under_current) << c.exe;
        // install() laid out everything, so every disk probe is true whichever executable path is
        // given.
        EXPECT_TRUE(d.current_exe_ok && d.install_root_ok && d.install_root_exists && d.install_root_update_exe_exists &&
                    d.current_dir_exists && d.install_root_manifest_exists && d.packages_dir_exists);
    }
    // The updater beside the executable: only in the root.
    EXPECT_TRUE(lu::probe_locator(Result<fs::path, IoError>(root() / "x"), Result<fs::path, std::string>(root()))
                    .parent_update_exe_exists);
    EXPECT_FALSE(lu::probe_locator(Result<fs::path, IoError>(launcher_exe()), Result<fs::path, std::string>(root()))
                     .parent_update_exe_exists);
}

TEST_F(Diagnostics, TextOfAnEmptyRootAndOfAnUpdaterThatIsAFolder) {
    const fs::path copy = home() / "Downloads" / "dovra-launcher";
    // Nothing is installed here, so every disk probe is false. install_root_ok is still true
    // because the root path itself was given.
    auto d = lu::probe_locator(Result<fs::path, IoError>(copy), Result<fs::path, std::string>(root()));
    // The message is the fixed prefix, then the kind derived from the detail, then
    // diagnostics_text; the detail itself is not repeated.
    EXPECT_EQ(lu::not_installed_message("auto-locate failed: x", d),
              "launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind=auto-locate-failed; locator diagnostics: "
              "current_exe_ok=true, exe_location=outside-install, exe_under_current=false, parent_update_exe_exists=false, "
              "install_root_ok=true, install_root_exists=false, install_root_update_exe_exists=false, "
              "current_dir_exists=false, install_root_manifest_exists=false, packages_dir_exists=false");

    // A folder at the updater's path counts for install_root_update_exe_exists, so that probe
    // checks existence, not a regular file. Creating it also makes the root exist, while current
    // is still absent.
    fs::create_directories(updater_exe());
    d = lu::probe_locator(Result<fs::path, IoError>(copy), Result<fs::path, std::string>(root()));
    EXPECT_TRUE(d.install_root_exists);
    EXPECT_TRUE(d.install_root_update_exe_exists);
    EXPECT_FALSE(d.current_dir_exists);
}

TEST_F(Diagnostics, FailedRootOrExeShowAsUnknownAndFalse) {
    install();
    // With the root unknown, exe_location is "unknown" and every root-based probe is false.
    // exe_under_current still comes from the executable path alone.
    auto no_root = lu::probe_locator(Result<fs::path, IoError>(dir_ / "elsewhere" / "current" / "x"),
                                     Result<fs::path, std::string>(fail(std::string("Cannot determine local app data directory"))));
    EXPECT_EQ(lu::diagnostics_text(no_root),
              "locator diagnostics: current_exe_ok=true, exe_location=unknown, exe_under_current=true, "
              "parent_update_exe_exists=false, install_root_ok=false, install_root_exists=false, "
              "install_root_update_exe_exists=false, current_dir_exists=false, install_root_manifest_exists=false, "
              "packages_dir_exists=false");
    // With the executable unknown, the root-based probes still read the disk, so the manifest is
    // found.
    auto no_exe = lu::probe_locator(Result<fs::path, IoError>(fail(IoError::from_os(2))), Result<fs::path, std::string>(root()));
    EXPECT_FALSE(no_exe.current_exe_ok);
    EXPECT_EQ(no_exe.exe_location, "unknown");
    EXPECT_TRUE(no_exe.install_root_manifest_exists);
}

TEST_F(Diagnostics, LocatorDiagnosticsReportsTheMessageOnce) {
    std::vector<std::string> reported;
    // The callback records each call and returns its text unchanged, so the returned text can be
    // compared with what was reported.
    lu::ReportErr report = [&](std::string t) {
        reported.push_back(t);
        return t;
    };
    const std::string text = lu::locator_diagnostics("Manifest file sq.version does not exist", report);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], text);
    EXPECT_TRUE(text.starts_with("launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind=manifest-missing; "
                                 "locator diagnostics: current_exe_ok=true, exe_location=outside-install"))
        << text;
    // Only the kind derived from the detail appears, not the detail's own words.
    EXPECT_EQ(text.find("Manifest file"), std::string::npos);
    // No install() ran in this test, so the root must still be absent after the call.
    EXPECT_FALSE(fs::exists(root())) << "diagnostics must create nothing";
}

class Locator : public HomeTest {};

TEST_F(Locator, DetailTextNamesWhatIsMissing) {
    install();
    // On an intact install the locator resolves the root and reads the version from sq.version.
    auto ok = su::locate_installation(launcher_exe());
    ASSERT_TRUE(ok) << ok.error().detail;
    EXPECT_EQ(ok->root, root());
    EXPECT_EQ(ok->app.version, "1.0.1");

    struct Case {
        std::function<void()> damage;
        fs::path exe;
        const char* kind;
    };
    // The first three rows place the executable anywhere but ROOT/current, including "Current"
    // with a capital. The last row is a manifest without a version, which counts as
    // manifest-missing just as a removed one does.
    const Case cases[] = {
        {[] {}, root() / "dovra-launcher", "auto-locate-failed"},
        {[] {}, home() / "dovra-launcher", "auto-locate-failed"},
        {[] {}, root() / "Current" / "dovra-launcher", "auto-locate-failed"},
        {[this] { fs::remove(updater_exe()); }, launcher_exe(), "update-binary-missing"},
        {[this] { fs::remove(current() / "sq.version"); }, launcher_exe(), "manifest-missing"},
        {[this] { put_file(current() / "sq.version", "{\"id\":\"x\"}"); }, launcher_exe(), "manifest-missing"},
    };
    for (const auto& c : cases) {
        // Reinstalling before each row restores what the previous row removed or overwrote, so
        // each damage applies to an intact layout.
        install();
        c.damage();
        auto r = su::locate_installation(c.exe);
        ASSERT_FALSE(r) << c.exe;
        EXPECT_EQ(r.error().kind, su::SelfUpdateErrorKind::not_installed);
        // The kind is derived from the locator's detail text, so this ties the locator's wording
        // to the rules tested in NotInstalledKind.
        EXPECT_EQ(lu::not_installed_kind(r.error().detail), c.kind) << r.error().detail;
    }
}

}  // namespace
}  // namespace dovra::selfupdate_test
