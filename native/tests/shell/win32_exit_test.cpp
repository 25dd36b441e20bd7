// The Win32 engine's end of the process (closed window, second start, the page's exit), in a child
// process under Wine. ExitProcess would first stop the other threads wherever they stand and then
// run every DLL's detach call, which may wait for a lock one of them held: the launcher then never
// ended after its window closed. The child loads a DLL whose detach call waits for another thread's
// work; the engine's end must not wait for it.
#include <gtest/gtest.h>

#include "shell_win32/win32_test_support.hpp"

namespace {

using dovra::tests::win32::Child;
using dovra::tests::win32::start_child;

TEST(Win32Engine, ProcessEndsWithItsCodeWithoutTheDllsDetachCalls) {
    Child child;
    ASSERT_TRUE(start_child(child, L"shell_win32_exit_child.exe", {}));
    const DWORD code = child.wait(30000);
    EXPECT_EQ(code, 7u) << (code == STILL_ACTIVE ? "still running after 30 s: its end waited in a DLL's detach call"
                                                 : "ended with another code");
}

}  // namespace
