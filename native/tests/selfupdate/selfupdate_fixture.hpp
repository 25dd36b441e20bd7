#pragma once
// The temporary home (install root known_folder()/Dovra) with an installation laid out in it, with
// stand-ins for the launcher and the updater.
//
// Linux: both stand-ins are shell scripts. Windows: the recording updater is a copy of
// dovra-fake-game.exe (native/tests/support), built beside the test program, which records as the
// script does; an updater given as text is a file Windows cannot start; the launcher is not
// started by the tests run there, so its file holds the text only.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/folders.hpp"
#include "selfupdate/selfupdate.hpp"
#include "support/home_test.hpp"

namespace dovra::selfupdate_test {

namespace fs = std::filesystem;
namespace su = platform::selfupdate;
using namespace std::chrono_literals;

using test_support::put_file;
using test_support::slurp;
using test_support::wait_until;

// A launcher stand-in: a script that notes the version it belongs to (and its first argument, if
// any) in ROOT/ran.log when started, and its working directory in ROOT/cwd.log.
inline std::string fake_launcher(std::string_view version) {
    return "#!/bin/sh\npwd -P >>\"$(dirname \"$0\")/../cwd.log\"\necho \"" + std::string(version) +
           "${1:+ $1}\" >>\"$(dirname \"$0\")/../ran.log\"\n";
}

// An updater stand-in that notes its arguments in ROOT/argv.txt: their number, then one a line.
inline constexpr std::string_view kRecordingUpdater =
    "#!/bin/sh\nout=\"$(dirname \"$0\")/argv.txt\"\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } >\"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

class HomeTest : public test_support::HomeTest {
protected:
    fs::path current() const { return root() / "current"; }
    fs::path launcher_exe() const { return current() / std::string(su::launcher_exe_name()); }
    fs::path updater_exe() const { return root() / std::string(su::updater_exe_name()); }
    // What the recording updater noted when it was started.
    fs::path updater_record() const { return root() / "argv.txt"; }

    // ROOT/UpdateNix (Update.exe on Windows; the recording stand-in unless given), ROOT/current
    // with a launcher and sq.version, ROOT/packages.
    void install(std::string_view version = "1.0.1", std::string_view updater = kRecordingUpdater) {
#ifdef _WIN32
        if (updater == kRecordingUpdater) {
            auto self = platform::os::current_exe();
            ASSERT_TRUE(self.ok());
            fs::create_directories(root());
            fs::copy_file(self->parent_path() / "dovra-fake-game.exe", updater_exe(),
                          fs::copy_options::overwrite_existing);
        } else {
            put_file(updater_exe(), updater);
        }
#else
        put_file(updater_exe(), updater, true);
#endif
        put_file(launcher_exe(), fake_launcher(version), true);
        su::AppManifest app{"dovra-launcher", std::string(version), std::string(su::default_channel()),
                            std::string(su::launcher_exe_name())};
        put_file(current() / "sq.version", su::serialize_app_manifest(app));
        fs::create_directories(root() / "packages");
    }

    // Leaves the updater a file the system refuses to start; gives the error code of the refusal:
    // Linux, the execute bit gone (13); Windows, a file that is no program (193).
    int make_updater_unstartable() {
#ifdef _WIN32
        // Not a script either: Wine starts a file beginning with "#!" as a Unix program.
        put_file(updater_exe(), "not a program");
        return ERROR_BAD_EXE_FORMAT;
#else
        fs::permissions(updater_exe(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
        return EACCES;
#endif
    }

    su::UpdateOptions options() const {
        su::UpdateOptions o;
        o.exe_path = launcher_exe();
        o.connect_timeout = 2000ms;
        o.read_timeout = 5000ms;
        // The hook's test for a running launcher looks at this installation's own guard, not at a
        // real launcher that another test may run on the machine.
        o.instance_identifier = "com.dovra.test-" + std::to_string(std::hash<std::string>{}(root().string()));
        return o;
    }

    // The arguments of the record, which must hold as many as it says.
    std::vector<std::string> updater_args() const {
        std::vector<std::string> out;
        // Under Wine the renamed file is now and then seen empty for a moment after its name
        // appears: the record always has its count line, so read until there is one.
        std::string text;
        wait_until([&] {
            text = slurp(updater_record());
            return !text.empty();
        }, 5s);
        const auto count_end = text.find('\n');
        const std::string count = text.substr(0, count_end);
        std::size_t start = count_end == std::string::npos ? text.size() : count_end + 1;
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            out.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        EXPECT_EQ(count, std::to_string(out.size())) << "the updater's record: " << text;
        return out;
    }
};

}  // namespace dovra::selfupdate_test
