#pragma once
// Shared pieces of the command tests: a temporary folder standing in for the user's home with the
// environment pointed at it, a recording error reporter, files written and read whole, a wait for
// what another process or task does, and a process that passes for the running game.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "lib/install.hpp"
#include "updater/task.hpp"

extern char** environ;

namespace dovra::lib_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void put_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << p;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void make_executable(const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0755), 0); }

// Polls until pred holds or the limit passes; the limit is only a guard against a hang.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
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
    updater::ReportErr fn() {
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

// A process whose argv[0] is `argv0`, as a game under a compatibility layer shows; killed and
// reaped by its own id when the test ends.
class FakeGameProcess {
public:
    explicit FakeGameProcess(std::string argv0) : argv0_(std::move(argv0)) {
        std::string seconds = "30";
        char* argv[] = {argv0_.data(), seconds.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    }
    ~FakeGameProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    FakeGameProcess(const FakeGameProcess&) = delete;
    FakeGameProcess& operator=(const FakeGameProcess&) = delete;

private:
    std::string argv0_;
    pid_t pid_ = -1;
};

// A fresh folder per test, with XDG_DATA_HOME pointed at data/ and HOME at home/, so that the
// install root is data/Dovra. Both variables are restored afterwards.
class HomeTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dovra-lib-test-XXXXXX").string();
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
    fs::path exe() const { return root() / "Dovra" / "Binaries" / "Win64" / "DovraClient-Win64-Shipping.exe"; }
    void no_known_folder() {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
    }

    fs::path dir_;
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace dovra::lib_test
