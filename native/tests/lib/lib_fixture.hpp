#pragma once
// Shared pieces of the command tests: the temporary home and its helpers, and a process that passes
// for the running game.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/install.hpp"
#include "support/home_test.hpp"
#include "updater/task.hpp"

extern char** environ;

namespace dovra::lib_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::make_executable;
using test_support::put_file;
using test_support::RecordingReporter;
using test_support::slurp;
using test_support::wait_until;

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

class HomeTest : public test_support::HomeTest {
protected:
    fs::path exe() const { return root() / "Dovra" / "Binaries" / "Win64" / "DovraClient-Win64-Shipping.exe"; }
    void no_known_folder() {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
    }
};

}  // namespace dovra::lib_test
