// Texts of the page bridge taken whole, and names and URLs compared whole, without a display.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/bridge_text.hpp"
#include "shell/policy.hpp"

namespace sh = dovra::platform::shell;
using namespace std::string_literals;

namespace {

// A text with a NUL at the end, in the middle and followed by more text.
std::vector<std::string> nul_variants(const std::string& t) {
    return {t + '\0', t.substr(0, t.size() / 2) + '\0' + t.substr(t.size() / 2), t + "\0x"s, t + "\0 --evil"s,
            '\0' + t};
}

}  // namespace

TEST(BridgeText, Utf8IsWholeOnlyWhenValidAndOfTheStringsOwnLength) {
    struct Row {
        std::string utf8;
        std::size_t utf16_length;
        bool whole;
    };
    const Row rows[] = {
        {"check_for_updates", 17, true},
        {"", 0, true},
        {"check_for_updates\0"s, 18, true},        // a NUL is text like any other, kept
        {"get_install_id\0x"s, 16, true},
        {"check_for_updates", 18, false},           // the engine stopped before the string's end
        {"a", 3, false},                            // "a\uD800b" as the engine converts it
        {"check_for_updates", 16, false},
        {"\xC3\xA9", 1, true},                      // U+00E9
        {"\xE2\x82\xAC", 1, true},                  // U+20AC
        {"\xF0\x9F\x98\x80", 2, true},              // U+1F600: a surrogate pair in the page
        {"\xF0\x9F\x98\x80", 1, false},
        {"\xEF\xBF\xBD", 1, true},                  // U+FFFD the page sent itself
        {"a\xED\xA0\x80" "b", 3, false},            // an unpaired surrogate written out as bytes
        {"\xED\xB0\x80", 1, false},
        {"\xED\xA0\xBD\xED\xB8\x80", 2, false},     // a pair written as two surrogates
        {"\xC0\xAF", 1, false},                     // overlong
        {"\xF4\x90\x80\x80", 2, false},             // above U+10FFFF
        {"\xC3", 1, false},                         // cut inside a sequence
        {"\x80", 1, false},
    };
    for (const auto& r : rows) {
        auto got = sh::bridge_text_from_utf8(r.utf8, r.utf16_length);
        EXPECT_EQ(got.has_value(), r.whole) << testing::PrintToString(r.utf8) << " / " << r.utf16_length;
        if (got) {
            EXPECT_EQ(*got, r.utf8);
        }
    }
}

TEST(BridgeText, Utf16IsConvertedWholeAndUnpairedSurrogatesAreRefused) {
    struct Row {
        std::u16string utf16;
        std::optional<std::string> utf8;
    };
    const Row rows[] = {
        {u"local_info", "local_info"},
        {u"", ""},
        {u"local_info\0"s, "local_info\0"s},
        {u"get_install\0_id"s, "get_install\0_id"s},
        {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {u"\uFFFD", "\xEF\xBF\xBD"},
        {u"local_info"s + char16_t(0xD800), std::nullopt},
        {char16_t(0xDC00) + u"local_info"s, std::nullopt},
        {u"a"s + char16_t(0xD800) + u"b", std::nullopt},
        {u"a"s + char16_t(0xDE00) + char16_t(0xD83D), std::nullopt},  // the halves of a pair reversed
        {u"a"s + char16_t(0xD83D) + char16_t(0xD83D) + char16_t(0xDE00), std::nullopt},
    };
    for (const auto& r : rows) {
        auto got = sh::bridge_text_from_utf16(r.utf16);
        EXPECT_EQ(got, r.utf8) << testing::PrintToString(r.utf8);
        // The engine that converts by itself must come to the same text.
        if (got) {
            EXPECT_EQ(sh::bridge_text_from_utf8(*got, r.utf16.size()), got);
        }
    }
}

TEST(BridgeText, NamesAndUrlsWithANulAnywhereAreNotTheListedOnes) {
    auto p = sh::launcher_page_permissions();
    for (const auto& url : p.opener_urls) {
        EXPECT_TRUE(sh::opener_url_allowed(p, url)) << url;
        for (const auto& bad : nul_variants(url)) EXPECT_FALSE(sh::opener_url_allowed(p, bad)) << testing::PrintToString(bad);
    }
    for (const auto& op : p.operations) {
        EXPECT_EQ(sh::route_call(p, "main", op), sh::CallRoute::shell_operation) << op;
        EXPECT_EQ(sh::route_call(p, "main\0"s, op), sh::CallRoute::refused_operation) << op;
        for (const auto& bad : nul_variants(op)) {
            // Still a shell operation by its prefix unless the NUL cut into it; never a granted one.
            auto route = sh::route_call(p, "main", bad);
            EXPECT_NE(route, sh::CallRoute::shell_operation) << testing::PrintToString(bad);
            EXPECT_EQ(route == sh::CallRoute::refused_operation, bad.starts_with(sh::SHELL_OP_PREFIX))
                << testing::PrintToString(bad);
        }
    }
    EXPECT_EQ(sh::route_call(p, "main", "check_for_updates"), sh::CallRoute::application_command);
    EXPECT_EQ(sh::route_call(p, "main", "plugin:window|hide"), sh::CallRoute::refused_operation);
    EXPECT_EQ(sh::route_call(p, "main", "plugin"), sh::CallRoute::application_command);
}

TEST(BridgeText, RefusalTextsCarryTheWholeName) {
    EXPECT_EQ(sh::unknown_command_text("get_install_id\0x"s), "command get_install_id\0x not found"s);
    EXPECT_EQ(sh::refused_url_text("https://a/discord\0 --evil"s), "url not allowed to be opened: https://a/discord\0 --evil"s);
}
