// The engine's and the commands' use of the Windows backends, on the real system: the retried
// rename, the link checks, the game's process name, the install folder and the extra argument.
#include "os/windows/handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher_update/launcher_update.hpp"
#include "lib/install.hpp"
#include "lib/launch.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/graphics.hpp"
#include "os/interference.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"
#include "updater/fs_retry.hpp"
#include "updater/link_safety.hpp"
#include "updater/verify.hpp"
#include "win_test_support.hpp"

namespace dovra::platform::os {
namespace {

namespace rt = platform::runtime;
using test::TempDir;
using test::u8;
using namespace std::chrono_literals;

// Drives a runtime task to its result with rt::block_on, so each test can check the Result of an
// asynchronous updater call directly.
template <class T>
T run(rt::Task<T> task) {
    return rt::block_on(std::move(task));
}

// Another program holds a file while the install renames: the retry schedule (pauses of 250, 500
// and 750 ms) outlasts a hold of 400 ms; a hold past the last attempt gives its error.
using RenameRetry = TempDir;

// The retry schedule pauses 250 ms and then 500 ms, so attempts fall near 0, 250 and 750 ms; a
// holder that lets go at 400 ms makes the third attempt the first that can succeed.
TEST_F(RenameRetry, SucceedsOnceTheHolderLetsGoWithinTheRetries) {
    struct Hold {
        DWORD share;
        bool source;  // the source is held, else the target
    };
    // Two cases: the source held with read and write sharing but no delete sharing, then the
    // target held with delete sharing as well; the test expects the rename to wait out either one.
    for (const Hold hold : {Hold{FILE_SHARE_READ | FILE_SHARE_WRITE, true}, Hold{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false}}) {
        const fs::path from = dir / L"a.pak.dovra_dl";
        const fs::path to = dir / L"a.pak";
        ASSERT_TRUE(write_file(from, std::string_view("new")).ok());
        ASSERT_TRUE(write_file(to, std::string_view("old")).ok());
        // Opening with GENERIC_READ and a share mode that leaves out what the rename needs keeps
        // the rename failing until the handle closes.
        win::Handle held(CreateFileW((hold.source ? from : to).c_str(), GENERIC_READ, hold.share, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
        ASSERT_TRUE(held.valid());
        // The releasing thread closes the handle after 400 ms, while the updater sits in its
        // second pause (250 to 750 ms).
        std::thread release([&] {
            std::this_thread::sleep_for(400ms);
            held.reset();
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = run(updater::rename_with_retry(from, to));
        const auto took = std::chrono::steady_clock::now() - start;
        // Joined before any ASSERT can return, so the thread never runs past the end of this loop
        // body, where `held` is destroyed.
        release.join();
        ASSERT_TRUE(r.ok()) << chain_text(r.error());
        EXPECT_EQ(*read_to_string(to), "new");
        // Had the first attempt worked, the call would take well under the first 250 ms pause.
        EXPECT_GE(took, 250ms) << "the first attempt cannot have succeeded";
    }
}

// The target stays held until the test ends, so all four attempts fail.
TEST_F(RenameRetry, AHoldPastTheLastAttemptReportsTheCode) {
    const fs::path from = dir / L"a.pak.dovra_dl";
    const fs::path to = dir / L"a.pak";
    ASSERT_TRUE(write_file(from, std::string_view("new")).ok());
    ASSERT_TRUE(write_file(to, std::string_view("old")).ok());
    win::Handle held(CreateFileW(to.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.valid());
    const auto start = std::chrono::steady_clock::now();
    auto r = run(updater::rename_with_retry(from, to));
    // 250 + 500 + 750 = 1500 ms: every pause ran before the last failure was returned.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_FALSE(r.ok());
    const std::string text = chain_text(r.error());
    // The error chain names the target, shown with path_display, and ends with the raw code of the
    // last attempt.
    EXPECT_TRUE(text.starts_with("rename download to " + path_display(to) + ": ")) << text;
    EXPECT_TRUE(text.ends_with(" (os error 5)")) << text;
}

// Creates a chain of parents longer than the classic 260-character limit, then checks that
// creation over an existing file is refused.
TEST_F(RenameRetry, FolderCreationMakesLongParents) {
    fs::path deep = dir;
    while (deep.native().size() < 400) deep /= L"\u00e9t\u00e9-abcdefghij";
    auto r = run(updater::create_dir_all_with_retry(deep));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(path_is_dir(deep));
    ASSERT_TRUE(write_file(dir / L"file", std::string_view("x")).ok());
    auto over_file = run(updater::create_dir_all_with_retry(dir / L"file"));
    ASSERT_FALSE(over_file.ok());
    // 183 is the code this call gives when a file already sits at the path; per the retry tests
    // below, only 161 is retried, so it comes back after one call.
    EXPECT_EQ(over_file.error().os_code(), 183);
}

// The not-installed diagnostics on Windows paths: the canonical install folder and the module path
// come back in the "\\?\" form, other paths in the plain one, and either form begins with the other.
TEST(DiagnosticsPaths, VerbatimAndPlainFormsMatch) {
    struct Case {
        const wchar_t* path;
        const wchar_t* prefix;
        bool want;
    };
    const Case cases[] = {
        {L"\\\\?\\C:\\Users\\a\\AppData\\Local\\Dovra\\current\\dovra-launcher.exe", L"C:\\Users\\a\\AppData\\Local\\Dovra\\current", true},
        {L"C:\\Users\\a\\AppData\\Local\\Dovra\\current\\dovra-launcher.exe", L"\\\\?\\c:\\users\\A\\appdata\\local\\DOVRA", true},
        {L"\\\\?\\C:\\Dovra\\current\\x.exe", L"\\\\?\\C:\\Dovra\\CURRENT", true},
        {L"\\\\?\\C:\\Dovra2\\current\\x.exe", L"C:\\Dovra", false},
        {L"\\\\?\\D:\\Dovra\\current\\x.exe", L"C:\\Dovra", false},
        {L"C:/Dovra/current/x.exe", L"\\\\?\\C:\\Dovra", true},
        {L"\\\\?\\UNC\\server\\share\\Dovra\\current\\x.exe", L"\\\\server\\share\\Dovra", true},
        {L"\\\\server\\share\\Dovra\\x.exe", L"\\\\?\\UNC\\server\\other\\Dovra", false},
        {L"\\\\?\\C:\\Dovra", L"C:\\Dovra\\current", false},
    };
    // Each case checks the prefix test in both directions of form, with letter case ignored, "/"
    // read as "\", UNC equal to "\\?\UNC\", and whole components only ("Dovra2" does not start
    // with "Dovra").
    for (const auto& c : cases) {
        EXPECT_EQ(launcher_update::path_starts_with_ignore_case(fs::path(c.path), fs::path(c.prefix)), c.want)
            << u8(fs::path(c.path)) << " / " << u8(fs::path(c.prefix));
    }
}

// On real files: the launcher in "current", in the root and outside it, and an installation with
// pieces missing, with the executable and the root each in either form.
using Diagnostics = TempDir;

TEST_F(Diagnostics, ExeLocationAndPiecesInBothPathForms) {
    // The temporary folder comes in the "\\?\" form: the plain form is the rest of it.
    const auto plain = [](const fs::path& p) {
        const std::wstring& t = p.native();
        return fs::path(t.starts_with(L"\\\\?\\") ? t.substr(4) : t);
    };
    // Dereferences path_verbatim's result directly, so every path given here must convert.
    const auto literal = [&](const fs::path& p) { return *path_verbatim(plain(p)); };
    const fs::path base = plain(dir);
    const fs::path root = base / L"Dovra";
    ASSERT_TRUE(create_dir_all(root / L"current").ok());
    ASSERT_TRUE(create_dir_all(root / L"packages").ok());
    ASSERT_TRUE(write_file(root / L"Update.exe", std::string_view("MZ")).ok());
    ASSERT_TRUE(write_file(root / L"current" / L"dovra-launcher.exe", std::string_view("MZ")).ok());
    ASSERT_TRUE(write_file(root / L"current" / L"sq.version", std::string_view("{}")).ok());
    struct Exe {
        fs::path path;
        const char* location;
        bool under_current;
    };
    // In the table, the location follows the root while ignoring case; exe_under_current follows
    // only the folder's name "current", so it is true for Dovra2\current even though that lies
    // outside.
    const Exe exes[] = {
        {root / L"current" / L"dovra-launcher.exe", "install-current", true},
        {base / L"DOVRA" / L"Current" / L"dovra-launcher.exe", "install-current", true},
        {root / L"dovra-launcher.exe", "install-root", false},
        {base / L"Dovra2" / L"current" / L"dovra-launcher.exe", "outside-install", true},
        {base / L"Downloads" / L"dovra-launcher.exe", "outside-install", false},
    };
    // Covers all four combinations of plain and "\\?\" forms for the executable and the root.
    for (bool exe_literal : {false, true}) {
        for (bool root_literal : {false, true}) {
            const fs::path r = root_literal ? literal(root) : root;
            for (const auto& e : exes) {
                const fs::path exe = exe_literal ? literal(e.path) : e.path;
                SCOPED_TRACE(u8(exe) + " in " + u8(r));
                auto d = launcher_update::probe_locator(Result<fs::path, IoError>(exe), Result<fs::path, std::string>(r));
                EXPECT_EQ(d.exe_location, e.location);
                EXPECT_EQ(d.exe_under_current, e.under_current);
                // Every piece was created above, so each existence probe must be true whatever the
                // form.
                EXPECT_TRUE(d.current_exe_ok && d.install_root_ok && d.install_root_exists &&
                            d.install_root_update_exe_exists && d.current_dir_exists && d.install_root_manifest_exists &&
                            d.packages_dir_exists);
            }
            // Update.exe beside the executable only in the root.
            EXPECT_TRUE(launcher_update::probe_locator(Result<fs::path, IoError>(r / L"x.exe"), Result<fs::path, std::string>(r))
                            .parent_update_exe_exists);
        }
    }
    // Pieces missing: each probe reads the disk, in either form of the root.
    ASSERT_TRUE(fs::remove(root / L"Update.exe"));
    // Removing these three pieces turns their probes false, while current and the launcher stay,
    // so the rest of the text is unchanged.
    ASSERT_TRUE(fs::remove(root / L"current" / L"sq.version"));
    // A failure to remove packages is not asserted; the expected text below still requires
    // packages_dir_exists=false.
    fs::remove(root / L"packages");
    for (const fs::path& r : {root, literal(root)}) {
        SCOPED_TRACE(u8(r));
        // The executable is always passed in the "\\?\" form here; only the root alternates.
        auto d = launcher_update::probe_locator(Result<fs::path, IoError>(literal(root / L"current" / L"dovra-launcher.exe")),
                                                Result<fs::path, std::string>(r));
        EXPECT_EQ(launcher_update::diagnostics_text(d),
                  "locator diagnostics: current_exe_ok=true, exe_location=install-current, exe_under_current=true, "
                  "parent_update_exe_exists=false, install_root_ok=true, install_root_exists=true, "
                  "install_root_update_exe_exists=false, current_dir_exists=true, install_root_manifest_exists=false, "
                  "packages_dir_exists=false");
    }
    // With the root gone, the existence probes for the root, current and packages must all read
    // false rather than fail.
    fs::remove_all(root);
    auto gone = launcher_update::probe_locator(Result<fs::path, IoError>(base / L"Downloads" / L"dovra-launcher.exe"),
                                               Result<fs::path, std::string>(literal(root)));
    EXPECT_EQ(gone.exe_location, "outside-install");
    EXPECT_FALSE(gone.install_root_exists || gone.current_dir_exists || gone.packages_dir_exists);
}

// Windows answers 161 where security software blocks folder creation, and Wine never does: the
// calls come from the schedule's seam. Each attempt tries the path as given and then, for 161, its
// "\\?\" form with no pause between; only the plain call's error is ever returned.
class FsRetrySeam : public ::testing::Test {
protected:
    // Scales real sleeps to 1 percent so the tests run fast; the log still records the nominal
    // 250, 500 and 750 ms, as the expectations below show.
    void SetUp() override { rt::set_sleep_scale(0.01); }
    void TearDown() override {
        // Clearing the seam and restoring the scale keeps later tests on the real file calls and
        // real timing.
        updater::detail::set_fs_retry_calls({});
        rt::set_sleep_scale(1.0);
    }
    // The calls made, in order; `answer` gives each call's result from its path and its number.
    void answer_folders(std::function<Result<void, IoError>(const fs::path&, int)> answer) {
        // Only the folder slot is set; each call is recorded before `answer` runs, so the number
        // passed is 1-based: the first call gets 1.
        updater::detail::set_fs_retry_calls({nullptr, [this, answer](const fs::path& p) {
                                                 // The mutex guards calls_ between the seam callbacks
                                                 // and the test's calls() and calls_reset().
                                                 std::lock_guard lock(m_);
                                                 calls_.push_back(p.native());
                                                 return answer(p, static_cast<int>(calls_.size()));
                                             }});
    }
    // Same as answer_folders but for the rename slot; the recorded text joins source and target
    // with " -> " so a test can compare whole calls.
    void answer_renames(std::function<Result<void, IoError>(int)> answer) {
        updater::detail::set_fs_retry_calls({[this, answer](const fs::path& from, const fs::path& to) {
                                                 std::lock_guard lock(m_);
                                                 calls_.push_back(from.native() + L" -> " + to.native());
                                                 return answer(static_cast<int>(calls_.size()));
                                             },
                                             nullptr});
    }
    std::vector<std::wstring> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }
    void calls_reset() {
        std::lock_guard lock(m_);
        calls_.clear();
    }
    // Tells a "\\?\" path from a plain one, which is how the answers below tell the literal retry
    // from the plain call.
    static bool verbatim(const fs::path& p) { return p.native().starts_with(L"\\\\?\\"); }
    // Converts whole milliseconds to nanoseconds so they compare equal with log.durations().
    static std::vector<std::chrono::nanoseconds> ms(std::initializer_list<int> values) {
        std::vector<std::chrono::nanoseconds> out;
        for (int v : values) out.push_back(std::chrono::milliseconds(v));
        return out;
    }
    // Records each pause the schedule asks for; cleared before each case so the durations belong
    // to one run.
    rt::SleepLog log;

private:
    std::mutex m_;
    std::vector<std::wstring> calls_;
};

// Each attempt is a plain call and, on 161, an immediate "\\?\" call; pauses fall only between
// attempts.
TEST_F(FsRetrySeam, FolderCreationRetries161WithTheLiteralFormInEachAttempt) {
    const fs::path path = L"C:\\Games\\Dovra\\Data";
    const std::wstring plain = path.native();
    const std::wstring literal = L"\\\\?\\" + plain;
    using Calls = std::vector<std::wstring>;
    struct Case {
        const char* name;
        std::function<Result<void, IoError>(const fs::path&, int)> answer;
        std::optional<int> code;  // the error returned, none for success
        Calls calls;
        std::vector<std::chrono::nanoseconds> pauses;
    };
    const auto refuse = [](int code) { return Result<void, IoError>(fail(IoError::from_os(code))); };
    // Traces: in the second case, calls 1 to 3 get 161 and call 4, the literal one, succeeds after
    // one 250 ms pause; in the fourth, plain 161, literal 161, a 250 ms pause, then the plain
    // call's 5 is returned without a literal call.
    const Case cases[] = {
        {"161 throughout: four attempts of two calls, the plain call's error",
         [&](const fs::path& p, int) { return refuse(verbatim(p) ? 3 : 161); }, 161,
         Calls{plain, literal, plain, literal, plain, literal, plain, literal}, ms({250, 500, 750})},
        {"the literal form succeeds in the second attempt",
         [&](const fs::path& p, int n) { return verbatim(p) && n == 4 ? Result<void, IoError>{} : refuse(161); },
         std::nullopt, Calls{plain, literal, plain, literal}, ms({250})},
        {"the plain call succeeds in the third attempt",
         [&](const fs::path&, int n) { return n == 5 ? Result<void, IoError>{} : refuse(161); }, std::nullopt,
         Calls{plain, literal, plain, literal, plain}, ms({250, 500})},
        {"another error after 161 comes back at once",
         [&](const fs::path& p, int n) { return refuse(verbatim(p) ? 161 : n == 1 ? 161 : 5); }, 5,
         Calls{plain, literal, plain}, ms({250})},
        {"another error is not retried", [&](const fs::path&, int) { return refuse(5); }, 5, Calls{plain}, ms({})},
    };
    // One fixture serves every case, so the seam, the log and the recorded calls are reset per
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_folders(c.answer);
        log.clear();
        auto r = run(updater::create_dir_all_with_retry(path));
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(log.durations(), c.pauses);
        ASSERT_EQ(r.ok(), !c.code.has_value()) << (r.ok() ? std::string() : r.error().to_string());
        if (c.code) {
            EXPECT_EQ(r.error().os_code(), c.code);
        }
        calls_reset();
    }
}

TEST_F(FsRetrySeam, NoLiteralCallForALiteralPathOrOneWithoutAUnicodeSpelling) {
    // An already literal path and a path ending in the unpaired surrogate 0xD800: for both, the
    // test expects only the path as given, four times.
    for (const fs::path& path : {fs::path(L"\\\\?\\C:\\Games\\Dovra"), fs::path(std::wstring(L"C:\\Games\\a") + wchar_t(0xD800))}) {
        calls_reset();
        log.clear();
        answer_folders([](const fs::path&, int) { return Result<void, IoError>(fail(IoError::from_os(161))); });
        auto r = run(updater::create_dir_all_with_retry(path));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().os_code(), 161);
        // Four calls of the path as given and no literal form, with all three pauses still taken.
        EXPECT_EQ(calls(), std::vector<std::wstring>(4, path.native()));
        EXPECT_EQ(log.durations(), ms({250, 500, 750}));
    }
}

TEST_F(FsRetrySeam, RenameRetriesOnly32And5) {
    const fs::path from = L"C:\\Games\\Dovra\\a.pak.dovra_dl";
    const fs::path to = L"C:\\Games\\Dovra\\a.pak";
    const std::wstring call = from.native() + L" -> " + to.native();
    // Held three times, then free.
    answer_renames([](int n) { return n < 4 ? Result<void, IoError>(fail(IoError::from_os(n == 2 ? 5 : 32))) : Result<void, IoError>{}; });
    auto r = run(updater::rename_with_retry(from, to));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(calls(), std::vector<std::wstring>(4, call));
    EXPECT_EQ(log.durations(), ms({250, 500, 750}));
    // 161 is no interference for a rename: reported at once, under the target.
    calls_reset();
    log.clear();
    // 161 is retried for folders but not renames: one call, no pause, the error wrapped under the
    // target's name.
    answer_renames([](int) { return Result<void, IoError>(fail(IoError::from_os(161))); });
    r = run(updater::rename_with_retry(from, to));
    ASSERT_FALSE(r.ok());
    const std::string text = chain_text(r.error());
    EXPECT_TRUE(text.starts_with("rename download to " + path_display(to) + ": ")) << text;
    EXPECT_TRUE(text.ends_with(" (os error 161)")) << text;
    EXPECT_EQ(calls(), std::vector<std::wstring>(1, call));
    EXPECT_TRUE(log.durations().empty());
}

// A junction or a folder link anywhere below the root is refused, also when it points back in.
using LinkSafety = TempDir;

TEST_F(LinkSafety, JunctionAndSymbolicLinkBelowTheRootAreRefused) {
    const fs::path root = dir / L"Dovra";
    ASSERT_TRUE(create_dir_all(root / L"Game" / L"Content").ok());
    ASSERT_TRUE(create_dir_all(dir / L"elsewhere").ok());
    // A junction leading outside the root and a directory symbolic link leading back inside; both
    // must be refused.
    ASSERT_TRUE(test::make_junction(root / L"Junction", dir / L"elsewhere"));
    ASSERT_TRUE(test::make_symlink(root / L"Game" / L"Linked", root / L"Game" / L"Content", true));

    auto check = [&](const fs::path& p) {
        // Returns an empty string when the check passes, else the full error chain, so each
        // expectation compares one string.
        auto r = run(updater::ensure_no_link_in_path(root, p));
        return r ? std::string() : chain_text(r.error());
    };
    const std::string refused(updater::UNSAFE_LINK_IN_TREE);
    EXPECT_EQ(check(root / L"Junction" / L"a.pak"), refused);
    // A link at the last component is refused even with nothing below it.
    EXPECT_EQ(check(root / L"Junction"), refused) << "the last component counts too";
    EXPECT_EQ(check(root / L"Game" / L"Linked" / L"base.pak"), refused);
    EXPECT_EQ(check(root / L"Game" / L"Content" / L"base.pak"), "");
    // Components that do not exist are no link, so the check passes.
    EXPECT_EQ(check(root / L"Game" / L"missing" / L"x"), "");
    // The drive letter's case does not matter; a sibling with a longer name is outside.
    fs::path lower = root;
    std::wstring text = lower.native();
    // The temporary folder is in the "\\?\" form, so index 4 is the drive letter: "\\?\C:..."
    // becomes "\\?\c:...".
    text[4] = static_cast<wchar_t>(towlower(text[4]));
    EXPECT_EQ(check(fs::path(text) / L"Game" / L"Content" / L"a.pak"), "");
    // Dovra2 starts with the text "Dovra" but is a sibling, so the check reports it as outside the
    // root rather than as a link.
    EXPECT_EQ(check(dir / L"Dovra2" / L"a.pak"), std::string(updater::UNSAFE_OUTSIDE_ROOT));

    // The root itself being a junction is not refused.
    ASSERT_TRUE(test::make_junction(dir / L"RootLink", root));
    // Only links below the root are refused; a root that is itself a junction passes.
    auto through_root = run(updater::ensure_no_link_in_path(dir / L"RootLink", dir / L"RootLink" / L"Game" / L"Content"));
    EXPECT_TRUE(through_root.ok());
}

// Manifest paths are UTF-8; the C++ library alone would read them in the ANSI code page.
TEST(ManifestPaths, NonAsciiPiecesBecomeTheirUtf16Names) {
    const fs::path root(L"C:\\Games\\Dovra");
    // The piece is given as UTF-8 bytes with "/" separators; the expected path on the next line
    // shows them as UTF-16 units joined with "\".
    const fs::path p = updater::join_manifest_path(root, "Gr\xc3\xbc\xc3\x9f" "e/\xe6\x97\xa5\xe6\x9c\xac/a.pak");
    EXPECT_EQ(p.native(), L"C:\\Games\\Dovra\\Gr\u00fc\u00dfe\\\u65e5\u672c\\a.pak");
    // The partial download path is the final path with ".dovra_dl" appended.
    EXPECT_EQ(updater::partial_path(p).native(), p.native() + L".dovra_dl");
}

// ---------------------------------------------------------------------------------------------
// Commands

using GameProcess = TempDir;

// The game counts as running when a process of its file name runs, in any letter case; one more
// character in the name is another program.
TEST_F(GameProcess, ToolhelpFindsTheGameByNameInOtherCase) {
    test::ChildMode mode(L"sleep", {});
    // Copies this test executable under the given name, so the process runs with that file name;
    // returns nullopt if the copy or the spawn fails.
    auto start = [&](const wchar_t* name) -> std::optional<ChildProcess> {
        const fs::path copy = dir / name;
        if (!CopyFileW(current_exe()->c_str(), copy.c_str(), FALSE)) return std::nullopt;
        auto child = process_spawn(process_command_new(copy));
        if (!child) return std::nullopt;
        return std::move(child).value();
    };
    // Terminates the child, then waits for it before dropping the handle.
    auto stop = [](std::optional<ChildProcess>& c) {
        TerminateProcess(reinterpret_cast<HANDLE>(c->native_handle()), 0);
        (void)process_wait(*c);
        c.reset();
    };

    // Nothing of the game's name runs before the copies start.
    EXPECT_FALSE(lib::is_game_running());
    auto backup = start(L"DovraClient-Win64-Shipping.exe.bak");
    ASSERT_TRUE(backup.has_value());
    auto short_name = start(L"DovraClient-Win64-Shipping");
    ASSERT_TRUE(short_name.has_value());
    // Neither the ".bak" suffix nor the name without ".exe" counts as the game.
    EXPECT_FALSE(lib::is_game_running());
    auto game = start(L"dovraclient-WIN64-shipping.EXE");
    ASSERT_TRUE(game.has_value());
    // Only the file name with ".exe", in a different letter case, is found.
    EXPECT_TRUE(lib::is_game_running());
    stop(game);
    // After the game copy is stopped, the check reads false again while the other two copies still
    // run.
    EXPECT_FALSE(lib::is_game_running());
    stop(backup);
    stop(short_name);
}

TEST(InstallFolder, LocalAppDataAndDovra) {
    auto root = lib::install_root();
    ASSERT_TRUE(root.ok()) << root.error();
    const auto local = known_folder_local_app_data();
    ASSERT_TRUE(local.ok());
    // The root is the Local AppData folder with "Dovra" appended, compared on the native text.
    EXPECT_EQ(root->native(), (*local / L"Dovra").native());
    const std::string shown = path_display(*root);
    EXPECT_TRUE(shown.ends_with("\\AppData\\Local\\Dovra")) << shown;
    auto exe = lib::game_exe_path(*root);
    ASSERT_FALSE(exe.ok());
    // No game is installed under the real root, so the error names the full expected executable
    // path, built from the displayed root.
    EXPECT_EQ(exe.error(), "Game executable not found: " + shown + "\\Dovra\\Binaries\\Win64\\DovraClient-Win64-Shipping.exe");
}

// DXGI under Wine lists a made-up adapter, so the table is checked over injected vendor ids; the
// real query only has to answer without failing.
TEST(ExtraArgument, FirstAdapterVendorDecides) {
    struct Case {
        std::optional<std::uint32_t> vendor;
        bool extra;
    };
    // Only vendor 0x8086 gets no extra argument; any other id, and no answer at all (nullopt),
    // gets the one flag.
    for (const Case c : {Case{0x8086, false}, Case{0x10DE, true}, Case{0x1002, true}, Case{0x1414, true},
                         Case{std::nullopt, true}}) {
        // The injected lambda stands in for the adapter query, so these results do not depend on
        // the machine's hardware.
        const auto args = lib::launch_extra_args([&] { return c.vendor; });
        if (c.extra) {
            EXPECT_EQ(args, std::vector<std::string>{"-XeFGOverrideSwapChainDisabled"}) << c.vendor.value_or(0);
        } else {
            EXPECT_TRUE(args.empty());
        }
    }
    const auto real = first_graphics_adapter_vendor_id();
    const auto args = lib::launch_extra_args();
    // On the real query, the argument list is empty exactly when the first adapter's vendor id is
    // 0x8086.
    EXPECT_EQ(args.empty(), real == 0x8086u);
}

}  // namespace
}  // namespace dovra::platform::os
