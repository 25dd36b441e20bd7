#pragma once
// Shared pieces of the command tests: the temporary home and its helpers, and the game's
// stand-ins: a process that passes for the running game, and a program at the game's path that
// records how it was started.
//
// Linux: the running game is /bin/sleep with the game's path as its argv[0] (the process table
// shows a game under a compatibility layer so), and the started game is a shell script.
// Windows: both are copies of dovra-fake-game.exe (native/tests/support), built beside the test
// program: the running one under the game's file name (the process list shows the image's file
// name), the started one at the game's path, recording into the file DOVRA_TEST_GAME_RECORD names.

#include <gtest/gtest.h>

#ifdef _WIN32
#include "os/windows/handle.hpp"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/install.hpp"
#include "os/folders.hpp"
#include "support/env.hpp"
#include "support/home_test.hpp"
#include "updater/task.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace dovra::lib_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::make_executable;
using test_support::put_file;
using test_support::RecordingReporter;
using test_support::slurp;
using test_support::wait_until;

#ifdef _WIN32
inline fs::path fake_game_program() {
    auto self = platform::os::current_exe();
    EXPECT_TRUE(self.ok());
    return self.ok() ? self->parent_path() / "dovra-fake-game.exe" : fs::path();
}
#endif

// A running process that passes for the game started from `game_path`, as the process list of
// this system shows it; ended by its own id when the test ends.
class FakeGameProcess {
public:
    explicit FakeGameProcess(std::string game_path) : argv0_(std::move(game_path)) {
#ifdef _WIN32
        dir_ = test::make_temp_dir("dovra-game-");
        const std::string name = argv0_.substr(argv0_.find_last_of("/\\") + 1);
        const fs::path copy = dir_ / name;
        const fs::path ready = dir_ / "ready";
        EXPECT_TRUE(CopyFileW(fake_game_program().c_str(), copy.c_str(), FALSE)) << GetLastError();
        std::wstring line = L"\"" + copy.native() + L"\" --hold \"" + ready.native() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            ADD_FAILURE() << "cannot start the fake game: " << GetLastError();
            return;
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        // Running its own code, so surely in the process list.
        EXPECT_TRUE(wait_until([&] { return fs::exists(ready); })) << "the fake game never started";
#else
        std::string seconds = "30";
        char* argv[] = {argv0_.data(), seconds.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
#endif
    }
    ~FakeGameProcess() {
#ifdef _WIN32
        if (process_) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 10000);
            CloseHandle(process_);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
#else
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
#endif
    }
    FakeGameProcess(const FakeGameProcess&) = delete;
    FakeGameProcess& operator=(const FakeGameProcess&) = delete;

private:
    std::string argv0_;
#ifdef _WIN32
    fs::path dir_;
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
};

// Puts a program at `exe` that writes its argument count, its arguments (an "arg=" line each)
// and its working folder ("cwd=") to `record` when started, then exits; the record appears whole.
inline void install_fake_game(const fs::path& exe, const fs::path& record) {
#ifdef _WIN32
    fs::create_directories(exe.parent_path());
    ASSERT_TRUE(CopyFileW(fake_game_program().c_str(), exe.c_str(), FALSE)) << GetLastError();
    test::set_env("DOVRA_TEST_GAME_RECORD", record.string().c_str());
#else
    put_file(exe,
             "#!/bin/sh\n"
             "{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done;\n"
             "  printf 'cwd=%s\\n' \"$(pwd)\"; } > '" + record.string() + ".part'\n"
             "mv '" + record.string() + ".part' '" + record.string() + "'\n");
    make_executable(exe);
#endif
}

// A file at `exe` that the system refuses to start, and the error code it refuses it with:
// Linux, a file without the execute bit (13); Windows, a file that is no program (193).
inline int install_unstartable_game(const fs::path& exe) {
    put_file(exe, "not executable");
#ifdef _WIN32
    return ERROR_BAD_EXE_FORMAT;
#else
    return EACCES;
#endif
}

class HomeTest : public test_support::HomeTest {
protected:
    void TearDown() override {
        test::unset_env("DOVRA_TEST_GAME_RECORD");
        test_support::HomeTest::TearDown();
    }
    fs::path exe() const { return root() / "Dovra" / "Binaries" / "Win64" / "DovraClient-Win64-Shipping.exe"; }
};

}  // namespace dovra::lib_test
