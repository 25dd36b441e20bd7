#include <gtest/gtest.h>

#include <ostream>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/os_codes.hpp"
#include "updater/net_errors.hpp"

namespace dovra::updater {
namespace {

constexpr int kSecDecryptFailure = -2146893008;

HttpError send_error(std::vector<ErrorSource> sources, bool timeout = false, bool connect = false) {
    HttpError e;
    e.kind = HttpErrorKind::request;
    e.message = "error sending request for url (https://updates.example.com/client/windows/manifest.json)";
    e.timeout = timeout;
    e.connect = connect;
    e.sources = std::move(sources);
    return e;
}

ErrorSource os(int code) { return ErrorSource::of_io(IoError::from_os(code)); }
ErrorSource kind(IoKind k, const char* text) { return ErrorSource::of_io(IoError::with_kind(k, text)); }
ErrorSource text(const char* t) { return ErrorSource::of_text(t); }

struct TagCase {
    const char* name;
    HttpError error;
    std::optional<std::string> tag;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class NetTag : public testing::TestWithParam<TagCase> {};

TEST_P(NetTag, FirstRuleThatHoldsGivesTheTag) {
    const auto& c = GetParam();
    const std::string client_text = c.error.to_string();
    const ContextError tagged = error_with_context(net_tag(c.error), CTX_MANIFEST_FETCH);
    const std::string chain = chain_text(tagged);
    if (c.tag) {
        EXPECT_EQ(chain, "manifest fetch: [net: " + *c.tag + "]: " + client_text);
        EXPECT_TRUE(is_retryable(chain));
    } else {
        EXPECT_EQ(chain, "manifest fetch: " + client_text);
        EXPECT_EQ(chain.find("[net: "), std::string::npos);
    }
    // The tag stands directly over the client's error, which stays the cause.
    ASSERT_NE(tagged.cause_as<HttpError>(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, NetTag,
    testing::Values(
        TagCase{"ReadTimeout", send_error({text("operation timed out")}, true), "timeout"},
        TagCase{"ConnectTimeoutIsATimeoutNotAConnect", send_error({text("connect timed out")}, true, true), "timeout"},
        TagCase{"ProtocolTimeoutBelow", send_error({ErrorSource::of_text("deadline", true)}), "timeout"},
        TagCase{"TimedOutKindBelow", send_error({kind(IoKind::timed_out, "timed out")}), "timeout"},
        TagCase{"WindowsTimeoutCodeBelow", send_error({os(10060)}), "timeout"},
        TagCase{"Code110Below", send_error({os(110)}), "timeout"},
        TagCase{"Code110BelowAConnectFailure", send_error({os(110)}, false, true), "timeout"},
        TagCase{"Code10054", send_error({text("client error (SendRequest)"), os(10054)}), "connection-reset"},
        TagCase{"Code104", send_error({os(104)}), "connection-reset"},
        TagCase{"ResetKindWithoutCode", send_error({kind(IoKind::connection_reset, "reset")}), "connection-reset"},
        TagCase{"ResetDuringHandshakeIsAReset", send_error({text("tls handshake"), os(104)}, false, true),
                "connection-reset"},
        TagCase{"TlsDecrypt", send_error({os(kSecDecryptFailure)}), "tls-decrypt"},
        TagCase{"OtherIoErrorAbove10054IsPassedOver", send_error({os(ECONNREFUSED), os(10054)}), "connection-reset"},
        TagCase{"FirstMatchingIoErrorWins", send_error({os(kSecDecryptFailure), os(10054)}), "tls-decrypt"},
        TagCase{"FirstMatchingIoErrorWinsReversed", send_error({os(10054), os(kSecDecryptFailure)}),
                "connection-reset"},
        TagCase{"ConnectAlone", send_error({text("dns error"), os(ECONNREFUSED)}, false, true), "connect"},
        TagCase{"NothingApplies", send_error({text("builder error"), os(ECONNREFUSED)}), std::nullopt},
        TagCase{"NoSources", send_error({}), std::nullopt}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(NetTag, ChainTextOfATaggedDownloadRequest) {
    const std::string url = "https://updates.example.com/client/windows/base/1.4.0/Game/a.pak";
    HttpError e = send_error({text("client error (SendRequest)"), os(test::connection_reset_code)});
    e.message = "error sending request for url (" + url + ")";
    EXPECT_EQ(chain_text(error_with_context(net_tag(std::move(e)), ctx_get(url))),
              "GET " + url + ": [net: connection-reset]: error sending request for url (" + url +
                  "): client error (SendRequest): " +
                  test::os_error_text(test::connection_reset_code, "Connection reset by peer (os error 104)"));
}

struct RetryCase {
    const char* text;
    bool retryable;
};

TEST(IsRetryable, SubstringTableIsCaseSensitive) {
    const std::vector<RetryCase> cases = {
        {"", false},
        {"manifest fetch: [net: timeout]: error sending request", true},
        {"GET u: [net: connection-reset]: x", true},
        {"GET u: [net: tls-decrypt]: x", true},
        {"manifest fetch: [net: connect]: x", true},
        {"[net: timeout", false},
        {"[net: other]: x", false},
        {"Failed to parse manifest.json: error decoding response body: end of file before message length reached", true},
        {"Failed to parse manifest.json: end of file", false},
        {"end of file before message length", false},
        {"manifest fetch: connection closed before message completed", true},
        {"download stream for /g/a.pak: connection closed before range completed", true},
        {"Connection Closed", false},
        {"SHA256 mismatch for Game/a.pak: expected 00 got 11", true},
        {"sha256 mismatch for Game/a.pak", false},
        {"SHA256 Mismatch", false},
        {"manifest fetch: upstream server error 503 Service Unavailable", true},
        {"HTTP error for https://u/a: HTTP status server error (503 Service Unavailable) for url (https://u/a)", true},
        {"HTTP error for https://u/a: HTTP status client error (404 Not Found) for url (https://u/a)", false},
        {"Server Error", false},
        {"SERVER ERROR", false},
        {"create file /g/a.pak: Permission denied (os error 13)", false},
        {"Failed to parse manifest.json: EOF while parsing a value at line 1 column 0", false},
        {"builder error: relative URL without a base", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_retryable(c.text), c.retryable) << '"' << c.text << '"';
}

TEST(Contexts, TextsNameTheStepAndItsObject) {
    const std::filesystem::path final_path = "/home/p/.local/share/Dovra/Game/Content/a b.pak";
    const std::string shown = "/home/p/.local/share/Dovra/Game/Content/a b.pak";
    const std::string url = "https://u.example/client/windows/patch/1.0.1/a%20b.pak";
    EXPECT_EQ(ctx_get(url), "GET " + url);
    EXPECT_EQ(ctx_http_error_for(url), "HTTP error for " + url);
    EXPECT_EQ(ctx_download_stream(final_path), "download stream for " + shown);
    EXPECT_EQ(ctx_create_directory(final_path.parent_path()),
              "create directory /home/p/.local/share/Dovra/Game/Content");
    EXPECT_EQ(ctx_create_file(final_path), "create file " + shown);
    EXPECT_EQ(ctx_open_partial(final_path), "open partial " + shown);
    EXPECT_EQ(ctx_write(final_path), "write " + shown);
    EXPECT_EQ(ctx_rename_download_to(final_path), "rename download to " + shown);
    EXPECT_EQ(chain_text(download_size_overflow(final_path)), "download size overflow for " + shown);

    EXPECT_EQ(CTX_MANIFEST_FETCH, "manifest fetch");
    EXPECT_EQ(CTX_PARSE_MANIFEST, "Failed to parse manifest.json");
    EXPECT_EQ(CTX_CREATE_INSTALL_ROOT, "create install root");
    EXPECT_EQ(CTX_INSPECT_INSTALL_TREE, "inspect install tree");
    EXPECT_EQ(CTX_CREATE_TEMP_VERSION_FILE, "create temporary version file");
    EXPECT_EQ(CTX_WRITE_TEMP_VERSION_FILE, "write temporary version file");
    EXPECT_EQ(CTX_FLUSH_TEMP_VERSION_FILE, "flush temporary version file");
    EXPECT_EQ(CTX_SYNC_TEMP_VERSION_FILE, "sync temporary version file");
    EXPECT_EQ(CTX_REPLACE_VERSION_JSON, "replace version.json");
}

TEST(Contexts, CreateFileOverAccessDeniedKeepsTheOsCode) {
    Result<void, IoError> denied = fail(IoError::from_os(test::access_denied_code));
    auto r = error_with_context(std::move(denied), [] { return ctx_create_file("/g/Game/a.pak"); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(chain_text(r.error()), "create file /g/Game/a.pak: " +
                                         test::os_error_text(test::access_denied_code, "Permission denied (os error 13)"));
}

TEST(PathDisplay, InvalidUtf8BecomesReplacementCharacters) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows paths are UTF-16: a path of arbitrary bytes exists only on Linux";
#endif
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string raw;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"/g/caf\xC3\xA9/\xF0\x9F\x98\x80.pak", "/g/caf\xC3\xA9/\xF0\x9F\x98\x80.pak"},
        {"/g/\xFF\xFE.pak", "/g/" + r + r + ".pak"},
        {"/g/\xE2\x82x", "/g/" + r + "x"},           // truncated sequence: one replacement
        {"/g/\xC0\xAF", "/g/" + r + r},              // overlong form
        {"/g/\xED\xA0\x80", "/g/" + r + r + r},      // surrogate
        {"/g/\xF4\x90\x80\x80", "/g/" + r + r + r + r},  // beyond U+10FFFF
        {"/g/\xF0\x9F\x98", "/g/" + r},              // cut at the end
        {"/g/\x80", "/g/" + r},
    };
    for (const auto& c : cases) EXPECT_EQ(path_display(c.raw), c.shown);
}

}  // namespace
}  // namespace dovra::updater
