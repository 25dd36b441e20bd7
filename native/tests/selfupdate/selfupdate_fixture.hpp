#pragma once
// A temporary home with the environment pointed at it (install root data/Dovra), an installation
// laid out in it with stand-ins for the launcher and the updater, and small file helpers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "selfupdate/selfupdate.hpp"

namespace dovra::selfupdate_test {

namespace fs = std::filesystem;
namespace su = platform::selfupdate;
using namespace std::chrono_literals;

inline void put_file(const fs::path& p, std::string_view content, bool executable = false) {
    fs::create_directories(p.parent_path());
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        ASSERT_TRUE(out.good()) << "cannot write " << p;
    }
    if (executable) {
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A launcher stand-in: a script that notes the version it belongs to (and its first argument, if
// any) in ROOT/ran.log when started.
inline std::string fake_launcher(std::string_view version) {
    return "#!/bin/sh\necho \"" + std::string(version) + "${1:+ $1}\" >>\"$(dirname \"$0\")/../ran.log\"\n";
}

// An updater stand-in that notes its arguments, one a line, in ROOT/updater-args.txt.
inline constexpr std::string_view kRecordingUpdater =
    "#!/bin/sh\nout=\"$(dirname \"$0\")/updater-args.txt\"\nfor a in \"$@\"; do echo \"$a\"; done >\"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

class HomeTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dovra-selfupdate-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            const char* v = std::getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        fs::create_directories(dir_ / "home");
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }

    void TearDown() override {
        const char* names[] = {"HOME", "XDG_DATA_HOME"};
        for (std::size_t i = 0; i < 2; ++i) {
            if (saved_[i]) {
                ::setenv(names[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(names[i]);
            }
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path root() const { return dir_ / "data" / "Dovra"; }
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

    fs::path dir_;
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace dovra::selfupdate_test
