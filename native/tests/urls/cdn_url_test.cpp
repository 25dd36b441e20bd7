#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "manifest/urls.hpp"

namespace dovra::manifest {
namespace {

constexpr std::string_view kBase = "https://updates.example.com";

struct UrlCase {
    std::string path;
    std::string label;
    std::string version;
    std::string tail;  // after kBase
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.label << " " << c.version << " " << c.path; }

class CdnUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(CdnUrl, LaysOutSetReleaseAndPath) {
    const auto& c = GetParam();
    EXPECT_EQ(cdn_url_with_base(kBase, c.path, c.label, c.version), std::string(kBase) + c.tail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CdnUrl,
    testing::Values(
        UrlCase{"Game/Content/Paks/pak01.pak", "base", "1.4.0", "/client/windows/base/1.4.0/Game/Content/Paks/pak01.pak"},
        UrlCase{"Game/Content/Paks/pak01.pak", "patch", "1.4.2", "/client/windows/patch/1.4.2/Game/Content/Paks/pak01.pak"},
        UrlCase{"Dovra.exe", "base", "1.0.0", "/client/windows/base/1.0.0/Dovra.exe"},
        UrlCase{"My Game/a b.pak", "base", "1.0.0", "/client/windows/base/1.0.0/My%20Game/a%20b.pak"},
        UrlCase{"x/#1/100%/`q`/{a}/caf\xC3\xA9", "patch", "2.0.0",
                "/client/windows/patch/2.0.0/x/%231/100%25/%60q%60/%7Ba%7D/caf%C3%A9"},
        UrlCase{"a+b&c=d/[e]^~f;g@h!i$j'k(l)m,n", "base", "1.0.0",
                "/client/windows/base/1.0.0/a+b&c=d/[e]^~f;g@h!i$j'k(l)m,n"},
        UrlCase{"a\"b<c>d?e\\f|g", "base", "1.0.0", "/client/windows/base/1.0.0/a%22b%3Cc%3Ed%3Fe%5Cf|g"}));

TEST(CdnUrl, BaseWithPortAndTheConfiguredBase) {
    EXPECT_EQ(cdn_url_with_base("http://127.0.0.1:8787", "a/b.pak", "base", "1.0.0"),
              "http://127.0.0.1:8787/client/windows/base/1.0.0/a/b.pak");
    EXPECT_EQ(cdn_url_with_base("https://updates.example.com:8443", "a", "patch", "3.2.1"),
              "https://updates.example.com:8443/client/windows/patch/3.2.1/a");
    EXPECT_EQ(cdn_url("Game/a.pak", "base", "1.4.0"), std::string(CDN_BASE) + "/client/windows/base/1.4.0/Game/a.pak");
    EXPECT_EQ(MANIFEST_URL, std::string(CDN_BASE) + "/client/windows/manifest.json");
    EXPECT_EQ(manifest_url_with_base("http://127.0.0.1:9"), "http://127.0.0.1:9/client/windows/manifest.json");
}

// Every byte in the middle of a component, against a table written out by hand.
TEST(CdnUrl, EscapingOfEveryByte) {
    const std::string kept =
        "!$&'()*+,-.0123456789:;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~";
    const std::string prefix = std::string(kBase) + "/client/windows/base/1.0.0/dir/";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::string expected_middle;
        if (c == '\t' || c == '\n' || c == '\r') {
            expected_middle = "";  // dropped
        } else if (c == '/') {
            expected_middle = "/";  // separates components
        } else if (kept.find(c) != std::string::npos) {
            expected_middle = std::string(1, c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            expected_middle = {'%', kHex[b / 16], kHex[b % 16]};
        }
        const std::string path = std::string("dir/x") + c + "y";
        EXPECT_EQ(cdn_url_with_base(kBase, path, "base", "1.0.0"), prefix + "x" + expected_middle + "y") << "byte " << b;
    }
}

TEST(CdnUrl, UnusualComponentsNeverLeaveTheirRelease) {
    // Manifest rules keep these out; should one slip through, it must not climb out of the release.
    EXPECT_EQ(cdn_url_with_base(kBase, "a/../b", "base", "1.0.0"), std::string(kBase) + "/client/windows/base/1.0.0/a/b");
    EXPECT_EQ(cdn_url_with_base(kBase, "./a", "base", "1.0.0"), std::string(kBase) + "/client/windows/base/1.0.0/a");
    EXPECT_EQ(cdn_url_with_base(kBase, "a/\t..\t/b", "base", "1.0.0"),
              std::string(kBase) + "/client/windows/base/1.0.0/a/b");
}

TEST(CdnUrlDeathTest, BaseThatIsNotAbsoluteStops) {
    EXPECT_EXIT(cdn_url_with_base("updates.example.com", "a", "base", "1.0.0"), testing::ExitedWithCode(101),
                "CDN_BASE must be an absolute URL: relative URL without a base");
    EXPECT_EXIT(cdn_url_with_base("https://", "a", "base", "1.0.0"), testing::ExitedWithCode(101),
                "CDN_BASE must be an absolute URL: empty host");
}

TEST(CdnUrlDeathTest, BaseWithoutPathSegmentsStops) {
    EXPECT_EXIT(cdn_url_with_base("mailto:x", "a", "base", "1.0.0"), testing::ExitedWithCode(101),
                "CDN_BASE must support path segments");
}

}  // namespace
}  // namespace dovra::manifest
