// Game launch: the extra switch by graphics vendor, the game's process name in the real process
// list, and launch_game starting a real stand-in for the game that records how it was started.

#include <gmock/gmock.h>

#include "lib/launch.hpp"
#include "net_fixture.hpp"
#include "support/os_codes.hpp"

namespace dovra::lib_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(LaunchExtraArgs, OnlyAnIntelFirstAdapterGoesWithout) {
    const std::vector<std::string> with = {"-XeFGOverrideSwapChainDisabled"};
    EXPECT_THAT(lib::launch_extra_args_for(0x8086), IsEmpty());
    for (std::optional<std::uint32_t> vendor : {std::optional<std::uint32_t>(0x10DE), std::optional<std::uint32_t>(0x1002),
                                                std::optional<std::uint32_t>(0x1414), std::optional<std::uint32_t>(0x8087),
                                                std::optional<std::uint32_t>()}) {
        EXPECT_EQ(lib::launch_extra_args_for(vendor), with) << (vendor ? *vendor : 0);
    }
    // launch_extra_args asks its lookup for the vendor and applies the same rule to the answer.
    EXPECT_THAT(lib::launch_extra_args([] { return std::optional<std::uint32_t>(0x8086); }), IsEmpty());
    EXPECT_EQ(lib::launch_extra_args([] { return std::optional<std::uint32_t>(); }), with);
}

TEST(GameProcessName, ExactNameWithAsciiCaseIgnored) {
    struct Case {
        std::string_view name;
        bool game;
    } cases[] = {
        {"DovraClient-Win64-Shipping.exe", true},
        {"dovraclient-win64-shipping.EXE", true},
        {"DOVRACLIENT-WIN64-SHIPPING.EXE", true},
        {"DovraClient-Win64-Shipping.exe.bak", false},
        {"DovraClient-Win64-Shipping", false},
        {"DovraClient-Win64-Shipping.ex", false},
        {" DovraClient-Win64-Shipping.exe", false},
        {"DovraClient_Win64-Shipping.exe", false},  // '_' is no '-' in any case
        {"DovraClient-Win64-Shipping_exe", false},
        {"DovraClient\rWin64-Shipping.exe", false},  // CR is '-' with 0x20 set: only letters fold
        {"", false},
    };
    // Besides case, every byte must match: a suffix, a missing extension, a leading space or a
    // different punctuation mark each fail.
    for (const auto& c : cases) EXPECT_EQ(lib::is_game_process_name(c.name), c.game) << c.name;
}

TEST(GameRunning, SeesAProcessOfTheGamesNameInAnyFolderAndCase) {
    // Only the file name counts, whatever folder it runs from, and letter case is ignored.
    FakeGameProcess game("C:\\Games\\Dovra\\Binaries\\Win64\\dovraclient-WIN64-shipping.exe");
    EXPECT_TRUE(lib::is_game_running());
}

// ---------------------------------------------------------------------------------------------
// launch_game

class LaunchGame : public HomeTest {
protected:
    // The working folder is changed so that the record's cwd line shows the game starts in the
    // launcher's current folder.
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(dir_ / "cwd");
        before_ = fs::current_path();
        fs::current_path(dir_ / "cwd");
    }
    void TearDown() override {
        // The old folder is restored before the base tear-down, so the process is not left inside
        // the temporary home.
        fs::current_path(before_);
        runtime_.shutdown();
        HomeTest::TearDown();
    }

    fs::path record() const { return dir_ / "game-record.txt"; }

    // The stand-in game: records its arguments and working directory, then exits.
    void install_fake_game() { lib_test::install_fake_game(exe(), record()); }

    Result<void, std::string> launch(std::optional<std::uint32_t> vendor) {
        // Records the exit code instead of ending the test program.
        lib::AppExit exit_app = [this](int code) { exits_.push_back(code); };
        lib::AdapterVendorLookup lookup = [vendor] { return vendor; };
        // block_on runs the command to completion on the fixture's own runtime.
        return rt::block_on(runtime_, lib::launch_game(reporter_.fn(), std::move(exit_app), std::move(lookup)));
    }

    fs::path before_;
    rt::Runtime runtime_;
    RecordingReporter reporter_;
    std::vector<int> exits_;
};

struct LaunchCase {
    const char* name;
    std::optional<std::uint32_t> vendor;
    std::string args;  // the record's argument lines
};

class LaunchGameStarts : public LaunchGame, public testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchGameStarts, GameGetsTheSwitchUnlessIntelThenTheLauncherExits) {
    install_fake_game();
    auto r = launch(GetParam().vendor);
    ASSERT_TRUE(r.ok()) << r.error();
    // A successful start calls exit exactly once, with code 0, and reports nothing.
    EXPECT_THAT(exits_, ElementsAre(0));
    EXPECT_THAT(reporter_.texts(), IsEmpty());
    // Under Wine the renamed record is now and then read empty for a moment after its name
    // appears; a record always has its count line.
    std::string text;
    ASSERT_TRUE(wait_until([&] { return !(text = slurp(record())).empty(); })) << "the game never ran";
    // A record is the argument lines followed by the cwd line, which must name the folder SetUp
    // moved into.
    EXPECT_EQ(text, GetParam().args + "cwd=" + (dir_ / "cwd").string() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, LaunchGameStarts,
    testing::Values(LaunchCase{"Intel", 0x8086, "argc=0\n"},
                    LaunchCase{"Nvidia", 0x10DE, "argc=1\narg=-XeFGOverrideSwapChainDisabled\n"},
                    LaunchCase{"NoAdapter", std::nullopt, "argc=1\narg=-XeFGOverrideSwapChainDisabled\n"}),
    [](const testing::TestParamInfo<LaunchCase>& p) { return std::string(p.param.name); });

TEST_F(LaunchGame, MissingExecutableIsReportedAndTheLauncherStays) {
    auto r = launch(0x10DE);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Game executable not found: " + exe().string());
    EXPECT_EQ(reporter_.texts(), std::vector<std::string>{r.error()});
    EXPECT_THAT(exits_, IsEmpty());
}

TEST_F(LaunchGame, StartFailureNamesThePathAndTheSystemError) {
    // The returned code is the one this system refuses the file with, so the expected message
    // follows the platform.
    const int code = install_unstartable_game(exe());
    auto r = launch(0x10DE);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to launch " + exe().string() + ": " + test::os_error_text(code, "Permission denied (os error 13)"));
    EXPECT_EQ(reporter_.texts(), std::vector<std::string>{r.error()});
    EXPECT_THAT(exits_, IsEmpty());
}

TEST_F(LaunchGame, NoKnownFolder) {
    install_fake_game();
    // The known folder is removed after the game is installed, so finding the root fails first and
    // nothing is started.
    no_known_folder();
    auto r = launch(0x10DE);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot determine local app data directory");
    EXPECT_EQ(reporter_.texts(), std::vector<std::string>{r.error()});
    EXPECT_THAT(exits_, IsEmpty());
}

}  // namespace
}  // namespace dovra::lib_test
