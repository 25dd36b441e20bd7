#pragma once
// Fixtures of the Windows backend tests: a temporary folder, reparse points, and the test binary
// run again as a child in one of its child modes.
#include "os/windows/handle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace dovra::platform::os::test {

namespace fs = std::filesystem;

std::string u8(const fs::path& p);

// Wine marks itself with an export of its own in ntdll.
bool running_under_wine();

// A fresh folder below the user's temporary folder, removed with everything in it afterwards.
class TempDir : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path dir;
};

// A junction (mount point) at link to the folder target; link must not exist.
bool make_mount_point(const fs::path& link, const fs::path& target);
// A junction, or under Wine, which makes none, a Unix symbolic link (a reparse point there too).
bool make_junction(const fs::path& link, const fs::path& target);
// A symbolic link, or under Wine a Unix one; false where neither can be made.
bool make_symlink(const fs::path& link, const fs::path& target, bool directory);
// Removes the link itself, never what it points to; false when it cannot.
bool remove_link(const fs::path& link);
// Removes the folder or file and everything below it; links are removed, never followed.
void remove_tree(const fs::path& path);

// While it lives, children started from this binary run in the given mode instead of the tests:
// "args" writes its working folder and arguments to `out` and exits with kArgsExitCode; "sleep"
// waits up to a minute.
inline constexpr int kArgsExitCode = 7;
class ChildMode {
public:
    ChildMode(const wchar_t* mode, const fs::path& out);
    ~ChildMode();
    ChildMode(const ChildMode&) = delete;
    ChildMode& operator=(const ChildMode&) = delete;
};

}  // namespace dovra::platform::os::test
