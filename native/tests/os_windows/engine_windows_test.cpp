// The engine's and the commands' use of the Windows backends, on the real system: the retried
// rename, the link checks, the game's process name, the install folder and the extra argument.
#include "os/windows/handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/install.hpp"
#include "lib/launch.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/graphics.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"
#include "updater/fs_retry.hpp"
#include "updater/link_safety.hpp"
#include "win_test_support.hpp"

namespace dovra::platform::os {
namespace {

namespace rt = platform::runtime;
using test::TempDir;
using namespace std::chrono_literals;

template <class T>
T run(rt::Task<T> task) {
    return rt::block_on(std::move(task));
}

// Another program holds a file while the install renames: the retry schedule (pauses of 250, 500
// and 750 ms) outlasts a hold of 400 ms; a hold past the last attempt gives its error.
using RenameRetry = TempDir;

TEST_F(RenameRetry, SucceedsOnceTheHolderLetsGoWithinTheRetries) {
    struct Hold {
        DWORD share;
        bool source;  // the source is held, else the target
    };
    for (const Hold hold : {Hold{FILE_SHARE_READ | FILE_SHARE_WRITE, true}, Hold{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false}}) {
        const fs::path from = dir / L"a.pak.dovra_dl";
        const fs::path to = dir / L"a.pak";
        ASSERT_TRUE(write_file(from, std::string_view("new")).ok());
        ASSERT_TRUE(write_file(to, std::string_view("old")).ok());
        win::Handle held(CreateFileW((hold.source ? from : to).c_str(), GENERIC_READ, hold.share, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
        ASSERT_TRUE(held.valid());
        std::thread release([&] {
            std::this_thread::sleep_for(400ms);
            held.reset();
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = run(updater::rename_with_retry(from, to));
        const auto took = std::chrono::steady_clock::now() - start;
        release.join();
        ASSERT_TRUE(r.ok()) << chain_text(r.error());
        EXPECT_EQ(*read_to_string(to), "new");
        EXPECT_GE(took, 250ms) << "the first attempt cannot have succeeded";
    }
}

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
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_FALSE(r.ok());
    const std::string text = chain_text(r.error());
    EXPECT_TRUE(text.starts_with("rename download to " + path_display(to) + ": ")) << text;
    EXPECT_TRUE(text.ends_with(" (os error 5)")) << text;
}

TEST_F(RenameRetry, FolderCreationMakesLongParents) {
    fs::path deep = dir;
    while (deep.native().size() < 400) deep /= L"\u00e9t\u00e9-abcdefghij";
    auto r = run(updater::create_dir_all_with_retry(deep));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(path_is_dir(deep));
    ASSERT_TRUE(write_file(dir / L"file", std::string_view("x")).ok());
    auto over_file = run(updater::create_dir_all_with_retry(dir / L"file"));
    ASSERT_FALSE(over_file.ok());
    EXPECT_EQ(over_file.error().os_code(), 183);
}

// A junction or a folder link anywhere below the root is refused, also when it points back in.
using LinkSafety = TempDir;

TEST_F(LinkSafety, JunctionAndSymbolicLinkBelowTheRootAreRefused) {
    const fs::path root = dir / L"Dovra";
    ASSERT_TRUE(create_dir_all(root / L"Game" / L"Content").ok());
    ASSERT_TRUE(create_dir_all(dir / L"elsewhere").ok());
    ASSERT_TRUE(test::make_junction(root / L"Junction", dir / L"elsewhere"));
    ASSERT_TRUE(test::make_symlink(root / L"Game" / L"Linked", root / L"Game" / L"Content", true));

    auto check = [&](const fs::path& p) {
        auto r = run(updater::ensure_no_link_in_path(root, p));
        return r ? std::string() : chain_text(r.error());
    };
    const std::string refused(updater::UNSAFE_LINK_IN_TREE);
    EXPECT_EQ(check(root / L"Junction" / L"a.pak"), refused);
    EXPECT_EQ(check(root / L"Junction"), refused) << "the last component counts too";
    EXPECT_EQ(check(root / L"Game" / L"Linked" / L"base.pak"), refused);
    EXPECT_EQ(check(root / L"Game" / L"Content" / L"base.pak"), "");
    EXPECT_EQ(check(root / L"Game" / L"missing" / L"x"), "");
    // The drive letter's case does not matter; a sibling with a longer name is outside.
    fs::path lower = root;
    std::wstring text = lower.native();
    text[4] = static_cast<wchar_t>(towlower(text[4]));
    EXPECT_EQ(check(fs::path(text) / L"Game" / L"Content" / L"a.pak"), "");
    EXPECT_EQ(check(dir / L"Dovra2" / L"a.pak"), std::string(updater::UNSAFE_OUTSIDE_ROOT));

    // The root itself being a junction is not refused.
    ASSERT_TRUE(test::make_junction(dir / L"RootLink", root));
    auto through_root = run(updater::ensure_no_link_in_path(dir / L"RootLink", dir / L"RootLink" / L"Game" / L"Content"));
    EXPECT_TRUE(through_root.ok());
}

// ---------------------------------------------------------------------------------------------
// Commands

using GameProcess = TempDir;

// The game counts as running when a process of its file name runs, in any letter case; one more
// character in the name is another program.
TEST_F(GameProcess, ToolhelpFindsTheGameByNameInOtherCase) {
    test::ChildMode mode(L"sleep", {});
    auto start = [&](const wchar_t* name) -> std::optional<ChildProcess> {
        const fs::path copy = dir / name;
        if (!CopyFileW(current_exe()->c_str(), copy.c_str(), FALSE)) return std::nullopt;
        auto child = process_spawn(process_command_new(copy));
        if (!child) return std::nullopt;
        return std::move(child).value();
    };
    auto stop = [](std::optional<ChildProcess>& c) {
        TerminateProcess(reinterpret_cast<HANDLE>(c->native_handle()), 0);
        (void)process_wait(*c);
        c.reset();
    };

    EXPECT_FALSE(lib::is_game_running());
    auto backup = start(L"DovraClient-Win64-Shipping.exe.bak");
    ASSERT_TRUE(backup.has_value());
    auto short_name = start(L"DovraClient-Win64-Shipping");
    ASSERT_TRUE(short_name.has_value());
    EXPECT_FALSE(lib::is_game_running());
    auto game = start(L"dovraclient-WIN64-shipping.EXE");
    ASSERT_TRUE(game.has_value());
    EXPECT_TRUE(lib::is_game_running());
    stop(game);
    EXPECT_FALSE(lib::is_game_running());
    stop(backup);
    stop(short_name);
}

TEST(InstallFolder, LocalAppDataAndDovra) {
    auto root = lib::install_root();
    ASSERT_TRUE(root.ok()) << root.error();
    const auto local = known_folder_local_app_data();
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(root->native(), (*local / L"Dovra").native());
    const std::string shown = path_display(*root);
    EXPECT_TRUE(shown.ends_with("\\AppData\\Local\\Dovra")) << shown;
    auto exe = lib::game_exe_path(*root);
    ASSERT_FALSE(exe.ok());
    EXPECT_EQ(exe.error(), "Game executable not found: " + shown + "\\Dovra\\Binaries\\Win64\\DovraClient-Win64-Shipping.exe");
}

// DXGI under Wine lists a made-up adapter, so the table is checked over injected vendor ids; the
// real query only has to answer without failing.
TEST(ExtraArgument, FirstAdapterVendorDecides) {
    struct Case {
        std::optional<std::uint32_t> vendor;
        bool extra;
    };
    for (const Case c : {Case{0x8086, false}, Case{0x10DE, true}, Case{0x1002, true}, Case{0x1414, true},
                         Case{std::nullopt, true}}) {
        const auto args = lib::launch_extra_args([&] { return c.vendor; });
        if (c.extra) {
            EXPECT_EQ(args, std::vector<std::string>{"-XeFGOverrideSwapChainDisabled"}) << c.vendor.value_or(0);
        } else {
            EXPECT_TRUE(args.empty());
        }
    }
    const auto real = first_graphics_adapter_vendor_id();
    const auto args = lib::launch_extra_args();
    EXPECT_EQ(args.empty(), real == 0x8086u);
}

}  // namespace
}  // namespace dovra::platform::os
