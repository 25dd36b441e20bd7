// Taskbar progress: the page's states and percentages to ITaskbarList3's calls, and the calls made
// on a real window.
#include <gtest/gtest.h>

#include <shobjidl.h>

#include "shell/win32/taskbar.hpp"
#include "win32_test_support.hpp"

namespace sh = dovra::platform::shell;
namespace w32 = dovra::platform::shell::win32;

// Each pair of page state and percent must map to the right taskbar calls, without a window.
TEST(Win32Taskbar, PageStatesBecomeProgressStatesAndWholePercentages) {
    // Each row is an input state and percent with the expected outcome: whether a value call is
    // made, its completed count out of a total of 100, and the state flag.
    struct Row {
        sh::ProgressState state;
        int percent;
        bool set_value;
        unsigned long long completed;
        int flag;
    };
    // The rows show none ignoring the percent, 150 cut to 100 and -3 raised to 0, and error still
    // setting a value.
    const Row rows[] = {
        {sh::ProgressState::none, 0, false, 0, TBPF_NOPROGRESS},
        {sh::ProgressState::none, 55, false, 0, TBPF_NOPROGRESS},
        {sh::ProgressState::normal, 0, true, 0, TBPF_NORMAL},
        {sh::ProgressState::normal, 43, true, 43, TBPF_NORMAL},
        {sh::ProgressState::normal, 100, true, 100, TBPF_NORMAL},
        {sh::ProgressState::normal, 150, true, 100, TBPF_NORMAL},
        {sh::ProgressState::normal, -3, true, 0, TBPF_NORMAL},
        {sh::ProgressState::error, 0, true, 0, TBPF_ERROR},
        {sh::ProgressState::error, 70, true, 70, TBPF_ERROR},
    };
    for (const auto& r : rows) {
        const auto c = w32::taskbar_progress_calls(r.state, r.percent);
        // Any failure is tagged with the row's state and percent.
        SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(r.state) << ", " << r.percent << "%");
        EXPECT_EQ(c.set_value, r.set_value);
        // Completed and total are checked only for rows that expect a value call.
        if (r.set_value) {
            EXPECT_EQ(c.completed, r.completed);
            EXPECT_EQ(c.total, 100u);
        }
        EXPECT_EQ(c.state, r.flag);
    }
}

// Each pass sends the same four updates; in the second, the test has started a single-threaded
// apartment itself, and CoUninitialize balances that afterwards.
TEST(Win32Taskbar, ProgressIsSetOnARealWindow) {
    dovra::tests::win32::TestWindow window;
    ASSERT_NE(window.hwnd, nullptr) << "CreateWindowExW: error " << window.error;
    // With and without COM already started on the thread.
    for (bool com_first : {false, true}) {
        if (com_first) {
            ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        }
        for (auto [state, percent] : {std::pair{sh::ProgressState::normal, 12}, {sh::ProgressState::normal, 99},
                                      {sh::ProgressState::error, 0}, {sh::ProgressState::none, 0}}) {
            auto r = w32::taskbar_set_progress(window.hwnd, state, percent);
            // On failure the result's message is printed with the test failure.
            EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        }
        if (com_first) CoUninitialize();
    }
}
