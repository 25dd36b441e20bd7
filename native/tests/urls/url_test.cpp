#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace dovra::platform::url {
namespace {

struct ParseCase {
    std::string input;
    std::string text;  // url_to_string
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.input; }

class UrlParse : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, PartsAndTextAreNormalised) {
    const auto& c = GetParam();
    auto r = url_parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    EXPECT_EQ(url_to_string(*r), c.text);
    EXPECT_EQ(r->host(), c.host);
    EXPECT_EQ(r->port(), c.port);
    EXPECT_EQ(r->path(), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    testing::Values(
        ParseCase{"https://updates.example.com:8443", "https://updates.example.com:8443/", "updates.example.com", 8443, "/"},
        ParseCase{"http://127.0.0.1:8787", "http://127.0.0.1:8787/", "127.0.0.1", 8787, "/"},
        // Scheme and host fold to lower case, the default port goes, dot segments resolve.
        ParseCase{"HTTPS://Updates.Example.COM:443/a/./b/../c?q=1#f", "https://updates.example.com/a/c?q=1#f",
                  "updates.example.com", std::nullopt, "/a/c"},
        ParseCase{"http://x:0080/", "http://x/", "x", std::nullopt, "/"},
        ParseCase{"http://x:/p", "http://x/p", "x", std::nullopt, "/p"},
        ParseCase{"https:\\\\x\\a\\b", "https://x/a/b", "x", std::nullopt, "/a/b"},
        ParseCase{"http://x/a/..", "http://x/", "x", std::nullopt, "/"},
        ParseCase{"http://x/a/%2E%2e/b", "http://x/b", "x", std::nullopt, "/b"},
        ParseCase{"http://x/a b?c d#e f", "http://x/a%20b?c%20d#e%20f", "x", std::nullopt, "/a%20b"},
        ParseCase{"http://x/%41%zz", "http://x/%41%zz", "x", std::nullopt, "/%41%zz"},
        ParseCase{" \thttp://x/a\nb\r ", "http://x/ab", "x", std::nullopt, "/ab"},
        ParseCase{"http://user:pa ss@host/", "http://user:pa%20ss@host/", "host", std::nullopt, "/"},
        ParseCase{"http://a@b@host/", "http://a%40b@host/", "host", std::nullopt, "/"},
        ParseCase{"http://h%41st/", "http://hast/", "hast", std::nullopt, "/"},
        ParseCase{"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", std::nullopt, "/"},
        ParseCase{"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", std::nullopt, "/"},
        ParseCase{"http://[::1]:8080/x", "http://[::1]:8080/x", "[::1]", 8080, "/x"},
        ParseCase{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]",
                  std::nullopt, "/"},
        ParseCase{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", std::nullopt, "/"},
        ParseCase{"foo://h/a b", "foo://h/a%20b", "h", std::nullopt, "/a%20b"},
        ParseCase{"foo://h", "foo://h", "h", std::nullopt, ""},
        ParseCase{"unix:/run/x", "unix:/run/x", std::nullopt, std::nullopt, "/run/x"},
        ParseCase{"mailto:someone@example.com", "mailto:someone@example.com", std::nullopt, std::nullopt,
                  "someone@example.com"},
        ParseCase{"file:///tmp/a", "file:///tmp/a", "", std::nullopt, "/tmp/a"}));

TEST(UrlParse, AccessorsForTheHttpClientAndTracker) {
    auto r = url_parse("https://0123abc@o7.ingest.example.com/42?x=1#frag");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->scheme(), "https");
    EXPECT_EQ(r->username(), "0123abc");
    EXPECT_EQ(r->password(), "");
    EXPECT_EQ(r->port(), std::nullopt);
    EXPECT_EQ(r->port_or_known_default(), 443);
    EXPECT_EQ(r->path(), "/42");
    EXPECT_EQ(r->query(), "x=1");
    EXPECT_EQ(r->fragment(), "frag");
    EXPECT_TRUE(r->is_special());
    EXPECT_FALSE(r->cannot_be_a_base());

    auto mail = url_parse("mailto:x");
    ASSERT_TRUE(mail.ok());
    EXPECT_TRUE(mail->cannot_be_a_base());
    EXPECT_EQ(mail->port_or_known_default(), std::nullopt);
}

struct BadCase {
    std::string input;
    std::string error;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.input; }

class UrlParseError : public testing::TestWithParam<BadCase> {};

TEST_P(UrlParseError, IsDescribed) {
    auto r = url_parse(GetParam().input);
    ASSERT_FALSE(r.ok()) << GetParam().input << " gave " << url_to_string(*r);
    EXPECT_EQ(r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParseError,
    testing::Values(BadCase{"", "relative URL without a base"}, BadCase{"/client/windows", "relative URL without a base"},
                    BadCase{"updates.example.com", "relative URL without a base"},
                    BadCase{"1http://x", "relative URL without a base"}, BadCase{"https://", "empty host"},
                    BadCase{"http://:80/", "empty host"}, BadCase{"http://user@/", "empty host"},
                    BadCase{"http://x:65536", "invalid port number"}, BadCase{"http://x:8a", "invalid port number"},
                    BadCase{"http://x:99999999999999999999", "invalid port number"},
                    BadCase{"http://[::1", "invalid IPv6 address"}, BadCase{"http://[1:2:3]/", "invalid IPv6 address"},
                    BadCase{"http://[::1]x/", "invalid IPv6 address"},
                    BadCase{"http://a b/", "invalid domain character"},
                    BadCase{"http://a%2Fb/", "invalid domain character"},
                    BadCase{"http://\xC3\xA9.example/", "invalid international domain name"},
                    BadCase{"http://256.0.0.1/", "invalid IPv4 address"},
                    BadCase{"http://1.2.3.4.5/", "invalid IPv4 address"}));

TEST(UrlPathSegments, PushKeepsQueryAndFragmentAndJoinsWithOneSlash) {
    struct Case {
        std::string base;
        std::vector<std::string_view> pieces;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"https://x", {"a", "b"}, "https://x/a/b"},
        {"https://x/", {"a"}, "https://x/a"},
        {"https://x/base", {"a"}, "https://x/base/a"},
        {"https://x/p?q#f", {"a"}, "https://x/p/a?q#f"},
        {"foo://h", {"a"}, "foo://h/a"},
        {"unix:/run", {"s"}, "unix:/run/s"},
        // Each piece stays one segment: separators are escaped, dot segments never climb.
        {"https://x", {"a/b", "c\\d", "?#"}, "https://x/a%2Fb/c%5Cd/%3F%23"},
        {"https://x/keep", {"..", ".", "a"}, "https://x/keep/a"},
        {"https://x/keep", {"\t..\n", "a\tb"}, "https://x/keep/ab"},
        {"https://x", {"%2e%2e"}, "https://x/%252e%252e"},
    };
    for (const auto& c : cases) {
        auto u = url_parse(c.base);
        ASSERT_TRUE(u.ok()) << c.base;
        auto segs = url_path_segments_mut(*u);
        ASSERT_TRUE(segs.ok()) << c.base;
        url_push_segments(*segs, std::span<const std::string_view>(c.pieces));
        EXPECT_EQ(url_to_string(*u), c.text) << c.base;
    }
}

// Every byte inside one pushed segment, against a table written out by hand.
TEST(UrlPathSegments, EscapingOfEveryByte) {
    const std::string kept =
        "!$&'()*+,-.0123456789:;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~";
    for (const char* base : {"https://x", "foo://x"}) {
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            std::string middle;
            if (c == '\t' || c == '\n' || c == '\r') {
                middle = "";
            } else if (kept.find(c) != std::string::npos) {
                middle = std::string(1, c);
            } else {
                static constexpr char kHex[] = "0123456789ABCDEF";
                middle = {'%', kHex[b / 16], kHex[b % 16]};
            }
            auto u = url_parse(base);
            ASSERT_TRUE(u.ok());
            auto segs = url_path_segments_mut(*u);
            ASSERT_TRUE(segs.ok());
            segs->push(std::string("x") + c + "y");
            EXPECT_EQ(url_to_string(*u), std::string(base) + "/x" + middle + "y") << base << " byte " << b;
        }
    }
}

TEST(UrlPathSegments, CannotBeABaseHasNoSegments) {
    auto u = url_parse("mailto:x");
    ASSERT_TRUE(u.ok());
    EXPECT_FALSE(url_path_segments_mut(*u).ok());
}

}  // namespace
}  // namespace dovra::platform::url
