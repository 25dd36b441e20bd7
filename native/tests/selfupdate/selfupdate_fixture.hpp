#pragma once
// The temporary home (install root data/Dovra) with an installation laid out in it, with stand-ins
// for the launcher and the updater.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

// An updater stand-in that notes its arguments, one a line, in ROOT/updater-args.txt.
inline constexpr std::string_view kRecordingUpdater =
    "#!/bin/sh\nout=\"$(dirname \"$0\")/updater-args.txt\"\nfor a in \"$@\"; do echo \"$a\"; done >\"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

class HomeTest : public test_support::HomeTest {
protected:
    fs::path current() const { return root() / "current"; }
    fs::path launcher_exe() const { return current() / "dovra-launcher"; }

    // ROOT/UpdateNix (the recording stand-in unless given), ROOT/current with a launcher script and
    // sq.version, ROOT/packages.
    void install(std::string_view version = "1.0.1", std::string_view updater = kRecordingUpdater) {
        put_file(root() / "UpdateNix", updater, true);
        put_file(launcher_exe(), fake_launcher(version), true);
        su::AppManifest app{"dovra-launcher", std::string(version), "linux", "dovra-launcher"};
        put_file(current() / "sq.version", su::serialize_app_manifest(app));
        fs::create_directories(root() / "packages");
    }

    su::UpdateOptions options() const {
        su::UpdateOptions o;
        o.exe_path = launcher_exe();
        o.connect_timeout = 2000ms;
        o.read_timeout = 5000ms;
        return o;
    }

    std::vector<std::string> updater_args() const {
        std::vector<std::string> out;
        std::string text = slurp(root() / "updater-args.txt");
        std::size_t start = 0;
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            out.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }
};

}  // namespace dovra::selfupdate_test
