// The URL opener: ShellExecuteW gets exactly the whole URL as the file to open, and its failures
// come back as errors. Through a stand-in: Wine answers success without any browser.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/win32/opener.hpp"

namespace w32 = dovra::platform::shell::win32;

namespace {

struct Call {
    HWND window;
    std::optional<std::wstring> verb, file, parameters, directory;
    INT show;
};
std::vector<Call> g_calls;
INT_PTR g_answer = 42;

std::optional<std::wstring> text_of(LPCWSTR p) { return p ? std::optional<std::wstring>(p) : std::nullopt; }

HINSTANCE WINAPI fake_shell_execute(HWND w, LPCWSTR verb, LPCWSTR file, LPCWSTR params, LPCWSTR dir, INT show) {
    g_calls.push_back(Call{w, text_of(verb), text_of(file), text_of(params), text_of(dir), show});
    return reinterpret_cast<HINSTANCE>(g_answer);
}

}  // namespace

TEST(Win32Opener, HandsTheWholeUrlToShellExecuteAsTheFileToOpen) {
    const std::pair<std::string, std::wstring> rows[] = {
        {"https://dovra.example/discord", L"https://dovra.example/discord"},
        {"https://cdn.example/launcher/Dovra-Windows-x86_64.exe", L"https://cdn.example/launcher/Dovra-Windows-x86_64.exe"},
        // Nothing in it is read as a command line: quotes, spaces and & stay in the one text.
        {"https://x.example/a b?q=\"1\"&c=%20 --new-window", L"https://x.example/a b?q=\"1\"&c=%20 --new-window"},
        {"https://x.example/Zo\xc3\xab/\xe6\xbc\xa2", L"https://x.example/Zo\u00eb/\u6f22"},
    };
    for (const auto& [url, wide] : rows) {
        g_calls.clear();
        g_answer = 42;
        auto r = w32::open_url_with_system_handler(url, fake_shell_execute);
        ASSERT_TRUE(r.ok()) << url;
        ASSERT_EQ(g_calls.size(), 1u) << url;
        const Call& c = g_calls[0];
        EXPECT_EQ(c.window, nullptr);
        EXPECT_EQ(c.verb, std::optional<std::wstring>(L"open"));
        EXPECT_EQ(c.file, std::optional<std::wstring>(wide)) << url;
        EXPECT_EQ(c.parameters, std::nullopt);
        EXPECT_EQ(c.directory, std::nullopt);
        EXPECT_EQ(c.show, SW_SHOWNORMAL);
    }
}

TEST(Win32Opener, FailuresAndUrlsThatWouldArriveChangedAreErrors) {
    // ShellExecuteW's answers of 32 and below are failures.
    for (INT_PTR answer : {0, 2, 5, 31, 32}) {
        g_calls.clear();
        g_answer = answer;
        auto r = w32::open_url_with_system_handler("https://dovra.example/discord", fake_shell_execute);
        ASSERT_FALSE(r.ok()) << answer;
        EXPECT_NE(r.error().message.find("https://dovra.example/discord"), std::string::npos) << r.error().message;
        EXPECT_EQ(g_calls.size(), 1u);
    }
    g_answer = 33;
    EXPECT_TRUE(w32::open_url_with_system_handler("https://dovra.example/discord", fake_shell_execute).ok());
    // Texts the handler would get cut short or changed are never handed to it.
    for (const std::string& url : {std::string(""), std::string("https://dovra.example/discord\0.evil", 35),
                                  std::string("https://dovra.example/\xff"), std::string("https://dovra.example/\xed\xa0\x80")}) {
        g_calls.clear();
        EXPECT_FALSE(w32::open_url_with_system_handler(url, fake_shell_execute).ok()) << url;
        EXPECT_TRUE(g_calls.empty()) << url;
    }
}
