#pragma once
// A fresh folder per test standing in for the user's home, with the environment pointed at it, and
// the small helpers the tests around it use: files written and read whole, a wait for what another
// process or task does, and an error reporter that records what it is handed.

#include <gtest/gtest.h>

#include <sys/stat.h>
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

namespace dovra::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void make_executable(const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0755), 0); }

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
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

// XDG_DATA_HOME pointed at data/ and HOME at home/ of the test's folder, so that the install root
// is data/Dovra. Both variables are restored afterwards.
class HomeTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dovra-home-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        fs::create_directories(dir_ / "home");
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }

    void TearDown() override {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) {
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(kNames[i]);
            }
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path root() const { return dir_ / "data" / "Dovra"; }

    fs::path dir_;

private:
    static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME"};
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace dovra::test_support
