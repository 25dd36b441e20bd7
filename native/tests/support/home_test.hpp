#pragma once
// A fresh folder per test standing in for the user's home, with the known folder pointed at it, and
// the small helpers the tests around it use: files written and read whole, a wait for what another
// process or task does, and an error reporter that records what it is handed.

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/env.hpp"

namespace dovra::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Windows starts any file it can read as a program: nothing to do there.
inline void make_executable([[maybe_unused]] const fs::path& p) {
#ifndef _WIN32
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
#endif
}

inline void put_file(const fs::path& p, std::string_view content, bool executable = false) {
    fs::create_directories(p.parent_path());
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        ASSERT_TRUE(out.good()) << "cannot write " << p;
    }
    if (executable) make_executable(p);
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // In blocks: MinGW's optimiser sees a null dereference in istreambuf_iterator's reads.
    std::string out;
    char block[16384];
    while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, static_cast<std::size_t>(in.gcount()));
    return out;
}

// Polls until pred holds or the limit passes; the limit is only a guard against a hang.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Every text handed to the reporter, which gives it back unchanged as the real one does.
class RecordingReporter {
public:
    std::function<std::string(std::string)> fn() {
        return [this](std::string text) {
            std::lock_guard lock(m_);
            texts_.push_back(text);
            return text;
        };
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(m_);
        return texts_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> texts_;
};

// A fresh folder per test holding the user's local application-data folder (the known folder
// LocalAppData), so that the install root is known_folder()/Dovra; what was changed is restored
// afterwards.
//
// Linux: XDG_DATA_HOME points at data/ and HOME at home/ of the test's folder.
// Windows: the test's folder is the profile of a user of its own inside the run's Wine prefix
// (C:\users\NAME, the known folder NAME\AppData\Local). Wine builds the known folder from the
// profiles folder and the user name it reads from WINEUSERNAME; USERPROFILE and LOCALAPPDATA do
// not move it. Windows itself reads no variable for it, so there the tests that need the fixture
// skip.
class HomeTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
#ifdef _WIN32
        static int counter = 0;
        user_ = "dovra-t" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
        const std::optional<fs::path> profiles = profiles_folder();
        ASSERT_TRUE(profiles) << "no profile folder";
        dir_ = *profiles / user_;
        fs::remove_all(dir_);
        fs::create_directories(known_folder());
        test::set_env("WINEUSERNAME", user_.c_str());
        const std::optional<fs::path> now = local_app_data();
        if (!now || *now != known_folder()) {
            GTEST_SKIP() << "the known folder cannot be moved here (only Wine reads it from WINEUSERNAME)";
        }
#else
        std::string tmpl = (fs::temp_directory_path() / "dovra-home-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "home");
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
#endif
    }

    void TearDown() override {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) {
                test::set_env(kNames[i], saved_[i]->c_str());
            } else {
                test::unset_env(kNames[i]);
            }
        }
        if (dir_.empty()) return;
        std::error_code ec;
#ifdef _WIN32
        // Read-only files a test left would stop the removal there.
        for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
#endif
        fs::remove_all(dir_, ec);
    }

    // The user's local application-data folder as the test set it up, and the install root in it.
    fs::path known_folder() const {
#ifdef _WIN32
        return dir_ / "AppData" / "Local";
#else
        return dir_ / "data";
#endif
    }
    fs::path root() const { return known_folder() / "Dovra"; }
    // A folder of the user's outside the known folder.
    fs::path home() const {
#ifdef _WIN32
        return dir_;
#else
        return dir_ / "home";
#endif
    }

    // From now on the system names no known folder. Linux: neither variable is set. Windows: the
    // user's profile has no such folder, which SHGetKnownFolderPath answers with an error.
    void no_known_folder() {
#ifdef _WIN32
        test::set_env("WINEUSERNAME", (user_ + "-none").c_str());
#else
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
#endif
    }

    fs::path dir_;

private:
#ifdef _WIN32
    static std::optional<fs::path> known(const KNOWNFOLDERID& id) {
        PWSTR raw = nullptr;
        const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
        std::optional<fs::path> out;
        if (SUCCEEDED(hr) && raw) out = fs::path(raw);
        ::CoTaskMemFree(raw);
        return out;
    }
    static std::optional<fs::path> local_app_data() { return known(FOLDERID_LocalAppData); }
    static std::optional<fs::path> profiles_folder() {
        auto profile = known(FOLDERID_Profile);
        if (!profile) return std::nullopt;
        return profile->parent_path();
    }
    static constexpr const char* kNames[] = {"WINEUSERNAME"};
    std::string user_;
#else
    static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME"};
#endif
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace dovra::test_support
