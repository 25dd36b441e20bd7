// The text a second start hands to the running launcher, built and read back without a display.
#include <gtest/gtest.h>

#include "shell/instance_message.hpp"

namespace sh = dovra::platform::shell;

TEST(InstanceMessage, WorkingDirectoryThenEachArgumentJoinedByBars) {
    struct Row {
        std::string cwd;
        std::vector<std::string> args;
        std::string text;
    };
    const Row rows[] = {
        {"/home/p", {}, "/home/p"},
        {"C:\\Users\\Zoë\\Desktop", {"--flag", "two words"}, "C:\\Users\\Zoë\\Desktop|--flag|two words"},
        {"", {"", "x", ""}, "||x|"},
        {"/tmp", {"é—漢字"}, "/tmp|é—漢字"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(sh::instance_message(r.cwd, r.args), r.text) << r.text;
        auto [args, cwd] = sh::parse_instance_message(r.text);
        EXPECT_EQ(cwd, r.cwd) << r.text;
        EXPECT_EQ(args, r.args) << r.text;
    }
}
