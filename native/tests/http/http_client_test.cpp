/*
 * Exercises the curl-based HTTP client against a scripted loopback fault server. It covers intact
 * and streamed bodies, status errors, failures before the head and during the body, redirects and
 * POST redirects, connection reuse, proxies from the environment and from a replaceable system
 * setting, the easy-handle options seen through a recording hook, and use from runtime tasks. The
 * fixture clears proxy variables before and after each test, so only a test that sets one sees a
 * proxy. Its helpers build a client with chosen connect and read limits, send one GET through the
 * blocking calls, and drain a body chunk by chunk, keeping both the bytes and the failure.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "http/http.hpp"
#include "http/curl/easy_options.hpp"
#include "http/curl/os_text.hpp"
#include "http/proxy.hpp"
#include "support/env.hpp"
#include "support/fault_server.hpp"
#include "support/os_codes.hpp"

namespace dovra::platform::http {
namespace {

using namespace std::chrono_literals;
using test::FaultServer;
using test::ServerConnection;
using test::ServerRequest;

class HttpClientTest : public ::testing::Test {
protected:
    // SetUp clears the variables so a machine-wide proxy cannot divert loopback traffic. TearDown
    // clears them again to remove whatever ProxyIsTakenFromTheEnvironment set with set_env.
    void SetUp() override {
        test::clear_proxy_variables();
    }
    void TearDown() override {
        test::clear_proxy_variables();
    }

    // Both limits default to 2 s. Tests that wait for one limit on purpose shorten that one and
    // keep the other long, so the error shows which limit ended the wait.
    static HttpClient client(Duration connect = 2000ms, Duration read = 2000ms) {
        auto c = http_client_build(http_client_builder().connect_timeout(connect).read_timeout(read));
        EXPECT_TRUE(c.ok());
        return std::move(c).value();
    }

    // Used only where the send is expected to succeed. A failure is reported through ADD_FAILURE
    // together with the error text.
    static Response send(HttpClient& c, const std::string& url) {
        auto r = http_send_blocking(http_get(c, url));
        if (!r.ok()) ADD_FAILURE() << "send failed: " << r.error().to_string();
        return std::move(r).value();
    }

    // When the send unexpectedly succeeds, EXPECT_FALSE has already recorded the failure and a
    // default HttpError is returned. The caller's own checks on it then fail too, and the test
    // goes on.
    static HttpError send_error(HttpClient& c, const std::string& url) {
        auto r = http_send_blocking(http_get(c, url));
        EXPECT_FALSE(r.ok()) << "expected a failure for " << url;
        if (r.ok()) return {};
        return std::move(r).error();
    }

    static std::string text(const std::vector<std::byte>& bytes) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // Reads the body chunk by chunk until it ends or fails; the bytes got so far and the failure.
    struct Drained {
        std::string bytes;
        std::optional<HttpError> error;
    };
    // Stops at the first failed read and keeps that error next to the bytes gathered so far. A
    // successful read with no chunk marks the body's end. So an empty but ok result ends the loop
    // without an error.
    static Drained drain(Response& r) {
        Drained d;
        for (;;) {
            auto chunk = response_body_next_chunk_blocking(r);
            if (!chunk.ok()) {
                d.error = std::move(chunk).error();
                return d;
            }
            if (!chunk.value()) return d;
            auto b = chunk.value()->bytes();
            d.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
    }
};

// Only sources that carry an IoError are compared. Text sources never match.
bool has_os_code(const HttpError& e, int code) {
    for (const auto& s : e.sources) {
        if (s.io && s.io->os_code() == code) return true;
    }
    return false;
}

// Accepts either the portable timed-out kind or the raw ETIMEDOUT code, whichever form the client
// stored for the timeout.
bool has_timed_out_io(const HttpError& e) {
    for (const auto& s : e.sources) {
        if (s.io && (s.io->kind() == IoKind::timed_out || s.io->os_code() == ETIMEDOUT)) return true;
    }
    return false;
}

// ---- successful exchanges ------------------------------------------------------------------

TEST_F(HttpClientTest, SmallBodyArrivesIntactWithHead) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) {
        test::respond(c, 200, "hello, world", {{"X-Thing", "a b"}});
    });
    auto c = client();
    auto r = send(c, server.url("/file.bin"));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.reason(), "OK");
    EXPECT_EQ(r.url(), server.url("/file.bin"));
    // The server sent X-Thing, and the lookup uses x-thing, so header names are matched without
    // regard to case.
    EXPECT_EQ(r.header("x-thing"), "a b");
    EXPECT_FALSE(r.header("X-Missing").has_value());
    // 12 is the length of "hello, world", read from the announced length before any body is taken.
    EXPECT_EQ(response_content_length(r), 12u);
    auto body = response_body_blocking(std::move(r));
    ASSERT_TRUE(body.ok()) << body.error().to_string();
    EXPECT_EQ(text(body.value()), "hello, world");
}

TEST_F(HttpClientTest, RequestCarriesOnlyTheCallersHeaders) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, "x"); });
    auto c = client();
    auto r = http_send_blocking(http_get(c, server.url("/f")).header("Range", "bytes=5-9"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/f");
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    EXPECT_EQ(reqs[0].header("Range"), "bytes=5-9");
    EXPECT_FALSE(reqs[0].header("User-Agent").has_value());
    EXPECT_FALSE(reqs[0].header("Accept-Encoding").has_value());
    // Apart from the caller's Range, only Host and Accept may appear. Any other header name fails,
    // and the message shows the name and its value.
    for (const auto& [name, value] : reqs[0].headers) {
        EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Range") << name << ": " << value;
    }
}

TEST_F(HttpClientTest, RangedRequestsGetTheirBytes) {
    std::vector<std::byte> data(1000);
    // i * 7 + 3 wraps at 256. Because 7 is odd, every offset within a 256-byte run gets a
    // different byte, so a range shifted by even one byte fails the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7 + 3);
    FaultServer server([&](const ServerRequest& req, ServerConnection& c) { test::serve_bytes(req, c, data); });
    auto c = client();

    auto r = http_send_blocking(http_get(c, server.url("/f")).header("Range", "bytes=10-19"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->status(), 206);
    // bytes=10-19 is inclusive at both ends: ten bytes at offsets 10 through 19, which is why the
    // expected slice runs from begin() + 10 to begin() + 20.
    EXPECT_EQ(r->header("Content-Range"), "bytes 10-19/1000");
    EXPECT_EQ(response_content_length(*r), 10u);
    auto body = response_body_blocking(std::move(r).value());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value(), std::vector<std::byte>(data.begin() + 10, data.begin() + 20));

    // An empty 206 ends at once; a 200 that ignored the range carries the whole file.
    FaultServer empty([](const ServerRequest&, ServerConnection& conn) {
        // With Content-Length 0, the very first chunk read reports the end and returns no chunk.
        conn.write(test::response_head(206, {{"Content-Range", "bytes 0-0/5"}, {"Content-Length", "0"}}));
    });
    auto e = http_send_blocking(http_get(c, empty.url("/f")).header("Range", "bytes=0-4"));
    ASSERT_TRUE(e.ok());
    auto end = response_body_next_chunk_blocking(*e);
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end.value().has_value());

    FaultServer ignoring([&](const ServerRequest& req, ServerConnection& conn) {
        // RangeSupport::ignore answers the ranged request with 200 and the whole file. The client
        // passes that through as it came, all 1000 bytes, and does not cut out the range itself.
        test::serve_bytes(req, conn, data, test::RangeSupport::ignore);
    });
    auto full = http_send_blocking(http_get(c, ignoring.url("/f")).header("Range", "bytes=100-199"));
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->status(), 200);
    auto all = response_body_blocking(std::move(full).value());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all.value(), data);
}

// A pseudo-random byte stream both sides can produce without keeping it.
class Stream64 {
public:
    // Each state step of three shift-xor rounds yields one 64-bit word, handed out lowest byte
    // first. left_ counts the bytes of that word still unused, so fill calls of any sizes continue
    // a single stream. Server and checker both start from the same state, so the checker
    // regenerates exactly the bytes the server sent, in the same order.
    void fill(std::byte* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (left_ == 0) {
                state_ ^= state_ << 13;
                state_ ^= state_ >> 7;
                state_ ^= state_ << 17;
                word_ = state_;
                left_ = 8;
            }
            out[i] = static_cast<std::byte>(word_ & 0xff);
            word_ >>= 8;
            --left_;
        }
    }

private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
    std::uint64_t word_ = 0;
    int left_ = 0;
};

TEST_F(HttpClientTest, LargeBodyStreamsIntactInBoundedChunksWithBackpressure) {
    // 64 MiB in 256 KiB blocks is exactly 256 blocks, so the last block ends at kSize with nothing
    // left over.
    constexpr std::uint64_t kSize = 64ull * 1024 * 1024;
    FaultServer server([&](const ServerRequest&, ServerConnection& c) {
        if (!c.write(test::response_head(200, {{"Content-Length", std::to_string(kSize)}}))) return;
        Stream64 gen;
        std::vector<std::byte> block(256 * 1024);
        for (std::uint64_t sent = 0; sent < kSize; sent += block.size()) {
            gen.fill(block.data(), block.size());
            if (!c.write(block)) return;
        }
    });
    auto c = client();
    auto r = send(c, server.url("/big"));
    ASSERT_EQ(r.status(), 200);

    auto first = response_body_next_chunk_blocking(r);
    ASSERT_TRUE(first.ok() && first.value());
    // While the caller does not read, the transfer holds still instead of taking in the body: the
    // server gets no further than the socket buffers (here about 6 MB; the kernel may let them
    // grow to 36 MiB at most).
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(server.bytes_written(), 40ull * 1024 * 1024);

    Stream64 expected;
    std::vector<std::byte> want;
    std::uint64_t got = 0;
    std::size_t largest = 0;
    bool same = true;
    // Compares each chunk against the next chunk.size() bytes of the reference stream, so chunk
    // boundaries may fall anywhere. same stays false once any chunk differs, got totals the bytes,
    // and largest keeps the biggest single hand-over.
    auto check = [&](const Chunk& chunk) {
        largest = std::max(largest, chunk.size());
        want.resize(chunk.size());
        expected.fill(want.data(), want.size());
        same = same && std::memcmp(want.data(), chunk.data(), chunk.size()) == 0;
        got += chunk.size();
    };
    check(*first.value());
    for (;;) {
        auto chunk = response_body_next_chunk_blocking(r);
        ASSERT_TRUE(chunk.ok()) << chunk.error().to_string();
        if (!chunk.value()) break;
        check(*chunk.value());
    }
    EXPECT_EQ(got, kSize);
    EXPECT_TRUE(same);
    // A single chunk never exceeds 2 MiB, so the client's hand-over size stays bounded however
    // large the body is.
    EXPECT_LE(largest, 2u * 1024 * 1024);
    EXPECT_GT(largest, 64u * 1024);  // bytes are handed over in sizeable pieces, not per socket read
}

TEST_F(HttpClientTest, ChunkedBodyHasNoAnnouncedLength) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) {
        c.write(test::response_head(200, {{"Transfer-Encoding", "chunked"}}));
        // Chunk sizes are hexadecimal: 5 bytes, then 6. The zero-size chunk and the empty line end
        // the body. The response carries no Content-Length, so the announced length is empty.
        c.write("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    });
    auto c = client();
    auto r = send(c, server.url("/c"));
    EXPECT_FALSE(response_content_length(r).has_value());
    auto body = response_body_blocking(std::move(r));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(text(body.value()), "hello world");
}

TEST_F(HttpClientTest, InformationalHeadBeforeTheFinalOneIsSkipped) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) {
        // An interim 103 head with its own Link header comes first. The response the caller gets
        // is the final 200, and none of the interim head's headers reach it.
        c.write("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
        test::respond(c, 200, "final", {{"X-Final", "1"}});
    });
    auto c = client();
    auto r = send(c, server.url("/i"));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("X-Final"), "1");
    EXPECT_FALSE(r.header("Link").has_value());
}

TEST_F(HttpClientTest, BodyLongerThanAnnouncedIsCutToItsLength) {
    FaultServer server([](const ServerRequest& req, ServerConnection& c) {
        // /long sends eleven bytes past the ten it announces. The client keeps to Content-Length
        // and must not take the surplus as the start of the /next response on the same connection.
        if (req.target == "/long") {
            c.write(test::response_head(200, {{"Content-Length", "10"}}));
            c.write("0123456789EXTRA-BYTES");
        } else {
            test::respond(c, 200, "next");
        }
    });
    auto c = client();
    auto body = response_body_blocking(send(c, server.url("/long")));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(text(body.value()), "0123456789");
    // The surplus never passes for the next response.
    auto next = response_body_blocking(send(c, server.url("/next")));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(text(next.value()), "next");
}

// ---- status errors -------------------------------------------------------------------------

TEST_F(HttpClientTest, StatusErrorsNameStatusReasonAndUrl) {
    struct Case {
        int status;
        // The placeholder URL in the expected text is replaced, in the loop below, by the
        // request's actual URL.
        std::string text;  // with URL standing for the request's URL
    };
    const Case cases[] = {
        {404, "HTTP status client error (404 Not Found) for url (URL)"},
        {416, "HTTP status client error (416 Range Not Satisfiable) for url (URL)"},
        {499, "HTTP status client error (499 <unknown status code>) for url (URL)"},
        {500, "HTTP status server error (500 Internal Server Error) for url (URL)"},
        {503, "HTTP status server error (503 Service Unavailable) for url (URL)"},
        {599, "HTTP status server error (599 <unknown status code>) for url (URL)"},
    };
    // A new server and client per status, so no connection state carries over between cases. k is
    // captured by reference, which stays valid because the server lives only inside this
    // iteration.
    for (const auto& k : cases) {
        FaultServer server([&](const ServerRequest&, ServerConnection& c) { test::respond(c, k.status, "nope"); });
        auto c = client();
        const auto url = server.url("/s");
        auto checked = response_error_for_status(send(c, url));
        ASSERT_FALSE(checked.ok()) << k.status;
        const auto& e = checked.error();
        std::string want = k.text;
        want.replace(want.find("URL"), 3, url);
        EXPECT_EQ(e.to_string(), want);
        EXPECT_EQ(e.kind, HttpErrorKind::status);
        EXPECT_EQ(e.status, k.status);
        EXPECT_EQ(e.url, url);
        // A status error counts as neither a timeout nor a connect failure, whatever its code.
        EXPECT_FALSE(http_error_is_timeout(e) || http_error_is_connect(e));
    }
    // Statuses below 400 pass response_error_for_status unchanged. This includes 304 and 399 sent
    // without a Location, which come back as the response itself.
    for (int ok_status : {200, 206, 304, 399}) {
        FaultServer server([&](const ServerRequest&, ServerConnection& c) { test::respond(c, ok_status, ""); });
        auto c = client();
        auto checked = response_error_for_status(send(c, server.url("/s")));
        ASSERT_TRUE(checked.ok()) << ok_status;
        EXPECT_EQ(checked->status(), ok_status);
    }
}

// Codes without a standard phrase, 299 and 0 among them, get the fixed text "<unknown status
// code>" instead of an empty reason.
TEST(StatusReason, StandardPhrasesAndUnknownCodes) {
    EXPECT_EQ(status_reason(503), "Service Unavailable");
    EXPECT_EQ(status_reason(206), "Partial Content");
    EXPECT_EQ(status_reason(404), "Not Found");
    EXPECT_EQ(status_reason(299), "<unknown status code>");
    EXPECT_EQ(status_reason(0), "<unknown status code>");
}

// The OS code read from curl's failure texts: the mapping behind the socket and TLS failures, also
// those no loopback test provokes here (a TLS service that cannot decrypt, an expired certificate:
// Wine's TLS service accepts every certificate).
TEST(CurlFailureText, NamesThisSystemsCode) {
    struct Case {
        const char* text;
        std::optional<int> code;
    };
#ifdef _WIN32
    const Case cases[] = {
        {"Recv failure: Connection was reset", 10054},
        {"Send failure: Connection was aborted", 10053},
        {"Failed to connect to 127.0.0.1 port 9 after 3 ms: Connection refused", 10061},
        {"Failed to connect to 10.0.0.1 port 443 after 21000 ms: Timed out", 10060},
        {"schannel: failed to read data from server: SEC_E_DECRYPT_FAILURE (0x80090330) - The specified data could not "
         "be decrypted.",
         -2146893008},
        {"schannel: next InitializeSecurityContext failed: Unknown error (0x800B0101) - A required certificate is not "
         "within its validity period when verifying against the current system clock or the timestamp in the signed "
         "file.",
         -2146762495},
        // A status is eight digits and has its top bit set; anything else is no status.
        {"schannel: status (0x00090312) continue", std::nullopt},
        {"schannel: odd (0x8009033)", std::nullopt},
        {"Connection reset by peer", std::nullopt},
        {"", std::nullopt},
    };
#else
    const Case cases[] = {
        {"Recv failure: Connection reset by peer", ECONNRESET},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused", ECONNREFUSED},
        {"Send failure: Broken pipe", EPIPE},
        {"OpenSSL SSL_read: error:0A000119:SSL routines::decryption failed or bad record mac", std::nullopt},
        {"Connection was reset", std::nullopt},
        {"", std::nullopt},
    };
#endif
    // Each platform reads only its own phrasing: the other platform's reset text, an empty text
    // and an OpenSSL library error all give nullopt. Where a code is expected, the comparison is
    // exact.
    for (const auto& c : cases) EXPECT_EQ(detail::os_code_in_text(c.text), c.code) << c.text;
}

// ---- failures before a response head -------------------------------------------------------

TEST_F(HttpClientTest, RefusedConnectionIsAConnectFailureWithTheOsError) {
    const auto url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/m.json";
    auto c = client();
    auto e = send_error(c, url);
    // The text runs: request message, then the "client error (Connect)" source, then the OS text
    // for the platform's refused code. The error's url field holds the request URL as given.
    EXPECT_EQ(e.to_string(), "error sending request for url (" + url + "): client error (Connect): " +
                                 test::os_error_text(test::connection_refused_code, "Connection refused (os error 111)"));
    EXPECT_TRUE(http_error_is_connect(e));
    EXPECT_FALSE(http_error_is_timeout(e));
    EXPECT_TRUE(has_os_code(e, test::connection_refused_code));
    EXPECT_EQ(e.url, url);
}

TEST_F(HttpClientTest, ConnectTimeoutIsBothTimeoutAndConnect) {
    // A TCP connect nobody answers, and a TLS handshake the server never answers.
    test::UnansweredListener unanswered;
    // The silent server accepts the TCP connection but never writes. So the https URL hangs in the
    // TLS handshake, while the http URL hangs in the TCP connect on the listener that never
    // accepts.
    FaultServer silent([](const ServerRequest&, ServerConnection&) {});
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(unanswered.port()) + "/x",
        "https://127.0.0.1:" + std::to_string(silent.port()) + "/x",
    };
    for (const auto& url : urls) {
        // A 200 ms connect limit against a 5 s read limit. Both cases must end well under 3 s,
        // which shows the handshake wait is bounded by the connect limit, not the read limit.
        auto c = client(200ms, 5000ms);
        const auto start = std::chrono::steady_clock::now();
        auto e = send_error(c, url);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(http_error_is_timeout(e)) << e.to_string();
        EXPECT_TRUE(http_error_is_connect(e)) << e.to_string();
        EXPECT_TRUE(has_timed_out_io(e)) << e.to_string();
        EXPECT_EQ(e.kind, HttpErrorKind::timeout);
        EXPECT_NE(e.to_string().find("error sending request for url (" + url + ")"), std::string::npos);
        EXPECT_NE(e.to_string().find("operation timed out"), std::string::npos);
        // The 150 ms floor leaves room for timer slack below the 200 ms connect limit.
        EXPECT_GE(took, 150ms);
        EXPECT_LT(took, 3000ms) << "the read timeout must not stand in for the connect timeout";
    }
}

TEST_F(HttpClientTest, SilentServerTimesOutWaitingForTheHead) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) { c.stall(); });
    // The reverse of the test above: a long connect limit and a 200 ms read limit. A head that
    // never arrives ends after about 200 ms, counts as a timeout, and is not a connect failure
    // because the connection itself was made.
    auto c = client(2000ms, 200ms);
    const auto url = server.url("/head");
    const auto start = std::chrono::steady_clock::now();
    auto e = send_error(c, url);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.to_string(), "error sending request for url (" + url + "): operation timed out");
    EXPECT_TRUE(http_error_is_timeout(e));
    EXPECT_FALSE(http_error_is_connect(e));
    EXPECT_TRUE(has_timed_out_io(e));
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2000ms);
}

TEST_F(HttpClientTest, ConnectionClosedBeforeAWholeHead) {
    // Nothing at all, a cut status line, a cut header block.
    const std::string partial[] = {"", "HTTP/1.1 20", "HTTP/1.1 200 OK\r\nContent-Le", "HTTP/1.1 200 OK\r\nA: b\r\n"};
    // However much of the head arrived, from nothing to a whole header line, the text is the same
    // "connection closed before message completed". It counts as neither a connect failure nor a
    // timeout.
    for (const auto& bytes : partial) {
        FaultServer server([&](const ServerRequest&, ServerConnection& c) {
            c.write(bytes);
            c.close();
        });
        auto c = client();
        const auto url = server.url("/x");
        auto e = send_error(c, url);
        EXPECT_NE(e.to_string().find("error sending request for url (" + url + ")"), std::string::npos)
            << e.to_string();
        EXPECT_NE(e.to_string().find("connection closed before message completed"), std::string::npos)
            << "after '" << bytes << "': " << e.to_string();
        EXPECT_FALSE(http_error_is_connect(e));
        EXPECT_FALSE(http_error_is_timeout(e));
    }
}

TEST_F(HttpClientTest, ResetBeforeTheHeadCarriesEconnreset) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) { c.reset(); });
    auto c = client();
    const auto url = server.url("/x");
    auto e = send_error(c, url);
    // A reset before any head is reported as a "connection error" carrying the OS reset code. It
    // is not a connect failure, because the server had accepted the connection and read the
    // request.
    EXPECT_EQ(e.to_string(), "error sending request for url (" + url + "): connection error: " +
                                 test::os_error_text(test::connection_reset_code, "Connection reset by peer (os error 104)"));
    EXPECT_TRUE(has_os_code(e, test::connection_reset_code));
    EXPECT_FALSE(http_error_is_connect(e));
}

TEST_F(HttpClientTest, FailedTlsHandshakeIsAConnectFailure) {
    // A server that answers the TLS hello in plain HTTP and closes, as an HTTP server does after a
    // malformed request, and one that resets the handshake.
    FaultServer plain([](const ServerRequest&, ServerConnection&) {}, [](ServerConnection& c) {
        c.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        c.close();
    });
    FaultServer resetting([](const ServerRequest&, ServerConnection&) {}, [](ServerConnection& c) { c.reset(); });
    auto c = client();
    auto e = send_error(c, "https://127.0.0.1:" + std::to_string(plain.port()) + "/x");
    // Both handshake failures count as connect failures. The plain-HTTP answer gives a "tls
    // handshake failed" text, and the reset keeps the OS reset code among its sources.
    EXPECT_TRUE(http_error_is_connect(e)) << e.to_string();
    EXPECT_FALSE(http_error_is_timeout(e));
    EXPECT_NE(e.to_string().find("client error (Connect): tls handshake failed: "), std::string::npos) << e.to_string();

    auto r = send_error(c, "https://127.0.0.1:" + std::to_string(resetting.port()) + "/x");
    EXPECT_TRUE(http_error_is_connect(r)) << r.to_string();
    EXPECT_TRUE(has_os_code(r, test::connection_reset_code)) << r.to_string();
}

TEST_F(HttpClientTest, MalformedRequestsFailWithoutTraffic) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, ""); });
    auto c = client();
    // Text that is not a URL, an unsupported scheme, and a path with no host are each refused as
    // builder errors, with a message starting "builder error".
    for (const std::string url : {"not a url", "ftp://127.0.0.1/x", "/relative/path"}) {
        auto e = send_error(c, url);
        EXPECT_EQ(e.kind, HttpErrorKind::builder) << url;
        EXPECT_EQ(e.message.rfind("builder error", 0), 0u) << e.to_string();
    }
    // A CR LF in a header value would start a new header line. The request is refused at build
    // time, and a request count of 0 shows nothing, not even the valid URL's request, reached the
    // server.
    auto injected = http_send_blocking(http_get(c, server.url("/x")).header("Range", "bytes=0-1\r\nX-Evil: 1"));
    ASSERT_FALSE(injected.ok());
    EXPECT_EQ(injected.error().kind, HttpErrorKind::builder);
    EXPECT_EQ(server.request_count(), 0u);
}

// ---- failures while reading a body ---------------------------------------------------------

TEST_F(HttpClientTest, BodyCutShortIsEndOfFileBeforeMessageLength) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) {
        c.write(test::response_head(200, {{"Content-Length", "1000"}}));
        c.write(std::string(100, 'x'));
        c.close();
    });
    auto c = client();
    auto r = send(c, server.url("/cut"));
    // The announced 1000 is still reported even though only 100 bytes will arrive before the
    // close.
    EXPECT_EQ(response_content_length(r), 1000u);
    auto d = drain(r);
    EXPECT_EQ(d.bytes, std::string(100, 'x'));
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->to_string(), "error reading a body from connection: end of file before message length reached");
    EXPECT_EQ(d.error->kind, HttpErrorKind::body);
    // Reading on after the failure repeats it rather than passing for the body's end.
    auto again = response_body_next_chunk_blocking(r);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), d.error->to_string());
}

TEST_F(HttpClientTest, ChunkedBodyCutShortOrMalformed) {
    FaultServer server([](const ServerRequest& req, ServerConnection& c) {
        c.write(test::response_head(200, {{"Transfer-Encoding", "chunked"}}));
        // "10" is a hexadecimal chunk size of 16 bytes, of which three arrive before the close, so
        // /cut ends early. "zz" is no size at all, so /bad fails as a decode error rather than a
        // body error.
        c.write(req.target == "/cut" ? "10\r\nabc" : "zz\r\nabc\r\n");
        c.close();
    });
    auto c = client();
    auto cut = send(c, server.url("/cut"));
    auto d = drain(cut);
    ASSERT_TRUE(d.error.has_value());
    EXPECT_NE(d.error->to_string().find("end of file before message length reached"), std::string::npos);

    auto bad = send(c, server.url("/bad"));
    auto b = drain(bad);
    ASSERT_TRUE(b.error.has_value());
    EXPECT_EQ(b.error->kind, HttpErrorKind::decode);
    EXPECT_EQ(b.error->message, "error decoding response body");
}

TEST_F(HttpClientTest, ResetMidBodyCarriesEconnreset) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) {
        c.write(test::response_head(200, {{"Content-Length", "100000"}}));
        c.write(std::string(1000, 'x'));
        // The pause lets the 1000 bytes leave before the reset. Some may still be lost to it, so
        // the test accepts at most 1000 bytes rather than exactly 1000.
        c.sleep_for(50ms);
        c.reset();
    });
    auto c = client();
    auto r = send(c, server.url("/reset"));
    auto d = drain(r);
    EXPECT_LE(d.bytes.size(), 1000u);
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->to_string(), "error reading a body from connection: " +
                                        test::os_error_text(test::connection_reset_code, "Connection reset by peer (os error 104)"));
    EXPECT_TRUE(has_os_code(*d.error, test::connection_reset_code));
    EXPECT_FALSE(http_error_is_timeout(*d.error));
}

TEST_F(HttpClientTest, StalledBodyTimesOut) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) {
        c.write(test::response_head(200, {{"Content-Length", "1000"}}));
        c.write(std::string(10, 'x'));
        c.stall();
    });
    auto c = client(2000ms, 200ms);
    auto r = send(c, server.url("/stall"));
    const auto start = std::chrono::steady_clock::now();
    auto d = drain(r);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(d.bytes, std::string(10, 'x'));
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->to_string(), "error reading a body from connection: operation timed out");
    EXPECT_TRUE(http_error_is_timeout(*d.error));
    EXPECT_FALSE(http_error_is_connect(*d.error));
    // Ending after at least 190 ms shows the wait lasted about the 200 ms read limit. Ending under
    // 2 s shows the longer connect limit played no part.
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2000ms);
}

TEST_F(HttpClientTest, ReadTimeoutLimitsEachWaitNotTheWholeTransfer) {
    // Ten pieces 60 ms apart take longer than the 250 ms read timeout in all, but no wait does.
    FaultServer server([](const ServerRequest&, ServerConnection& c) {
        c.write(test::response_head(200, {{"Content-Length", "10"}}));
        for (int i = 0; i < 10; ++i) {
            // sleep_for and write each return a bool. A false result from either ends the handler
            // before the ten pieces are sent.
            if (!c.sleep_for(60ms) || !c.write("x")) return;
        }
    });
    auto c = client(2000ms, 250ms);
    auto r = send(c, server.url("/slow"));
    auto d = drain(r);
    EXPECT_FALSE(d.error.has_value()) << d.error->to_string();
    EXPECT_EQ(d.bytes, std::string(10, 'x'));
}

TEST_F(HttpClientTest, TimeSpentByTheCallerBetweenReadsIsNotAWait) {
    // The second piece comes 500 ms after the first; the caller itself spends 350 ms of that,
    // so it waits about 150 ms, well inside the 400 ms read timeout.
    FaultServer server([](const ServerRequest&, ServerConnection& c) {
        c.write(test::response_head(200, {{"Content-Length", "2"}}));
        c.write("a");
        if (c.sleep_for(500ms)) c.write("b");
    });
    auto c = client(2000ms, 400ms);
    auto r = send(c, server.url("/gap"));
    auto first = response_body_next_chunk_blocking(r);
    ASSERT_TRUE(first.ok() && first.value());
    // This pause is time the caller spends outside the client. Only the roughly 150 ms left, spent
    // inside drain, is waited for under the 400 ms read limit.
    std::this_thread::sleep_for(350ms);
    auto d = drain(r);
    EXPECT_FALSE(d.error.has_value()) << d.error->to_string();
    EXPECT_EQ(d.bytes, "b");
}

// ---- POST ----------------------------------------------------------------------------------

TEST_F(HttpClientTest, PostSendsItsWholeBodyWithItsLengthAndOnlyTheCallersHeaders) {
    // The reply names the target, so each answer shows which request it belongs to.
    FaultServer server([](const ServerRequest& req, ServerConnection& c) { test::respond(c, 200, "took " + req.target); });
    auto c = client();
    // Larger than curl's threshold for "Expect: 100-continue", and with a NUL inside.
    std::string body(3000, 'e');
    // The NUL at offset 10 checks that the body is sent by its length and not cut off as a C
    // string.
    body[10] = '\0';
    body += "\n{\"end\":true}";
    auto r = http_send_blocking(http_post(c, server.url("/in"), body).header("Content-Type", "application/x-thing"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->status(), 200);
    auto answer = response_body_blocking(std::move(r).value());
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(text(answer.value()), "took /in");
    // Without a Content-Type of the caller's, none is sent; an empty body is announced as 0 bytes.
    auto bare = http_send_blocking(http_post(c, server.url("/bare"), ""));
    ASSERT_TRUE(bare.ok()) << bare.error().to_string();
    ASSERT_TRUE(response_body_blocking(std::move(bare).value()).ok());

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-thing");
    // No Expect header was sent despite the body's size, and the body arrived whole with its exact
    // Content-Length, so the POST went out without waiting for an interim reply.
    EXPECT_FALSE(reqs[0].header("Expect").has_value());
    EXPECT_FALSE(reqs[0].header("User-Agent").has_value());
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].header("Content-Length"), "0");
    EXPECT_FALSE(reqs[1].header("Content-Type").has_value());
    // Both POSTs shared one connection.
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClientTest, PostRedirectsRepeatThePostOnlyFor307And308) {
    FaultServer server([](const ServerRequest& req, ServerConnection& c) {
        // A target of four characters other than /end, such as /307, is read as a status and
        // answered with that status and a Location of /end. /end replies with the method, a space
        // and the body it received.
        if (req.target.size() == 4 && req.target[0] == '/' && req.target != "/end") {
            test::respond(c, std::stoi(req.target.substr(1)), "", {{"Location", "/end"}});
        } else {
            test::respond(c, 200, req.method + " " + req.body);
        }
    });
    auto c = client();
    for (int status : {301, 302, 303, 307, 308}) {
        auto r = http_send_blocking(http_post(c, server.url("/" + std::to_string(status)), "payload")
                               .header("Content-Type", "text/plain")
                               .header("X-Kept", "yes"));
        ASSERT_TRUE(r.ok()) << status << ": " << r.error().to_string();
        auto answer = response_body_blocking(std::move(r).value());
        ASSERT_TRUE(answer.ok());
        // 307 and 308 repeat the POST with its body and its Content-Type. 301, 302 and 303 become
        // a GET without a body or a Content-Type, giving "GET ". In every case other caller
        // headers such as X-Kept stay on the followed request.
        const bool repeated = status == 307 || status == 308;
        EXPECT_EQ(text(answer.value()), repeated ? "POST payload" : "GET ") << status;
        const auto followed = server.requests().back();
        EXPECT_EQ(followed.header("X-Kept"), "yes") << status;
        EXPECT_EQ(followed.header("Content-Type").has_value(), repeated) << status;
    }
}

// ---- redirects -----------------------------------------------------------------------------

TEST_F(HttpClientTest, RedirectIsFollowedWithTheSameHeadersOnTheSameConnection) {
    FaultServer server([](const ServerRequest& req, ServerConnection& c) {
        if (req.target == "/old") {
            test::respond(c, 302, "moved", {{"Location", "/new"}});
        } else {
            test::respond(c, 206, "range of new", {{"Content-Range", "bytes 0-11/100"}});
        }
    });
    auto c = client();
    auto r = http_send_blocking(http_get(c, server.url("/old")).header("Range", "bytes=0-11"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->status(), 206);
    // The response's url() is the final URL after the redirect, and the followed request below
    // still carries the caller's Range.
    EXPECT_EQ(r->url(), server.url("/new"));
    auto body = response_body_blocking(std::move(r).value());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(text(body.value()), "range of new");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/new");
    EXPECT_EQ(reqs[1].header("Range"), "bytes=0-11");
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClientTest, RedirectChainsEndAfterTenOrAtALoop) {
    // /hop/N answers 301 while N < 10, so /hop/0 reaches /hop/10 after exactly ten redirects and
    // gets 200 there. /chain/N redirects without end, /ftp points to a non-HTTP scheme, and /a and
    // /b point at each other.
    FaultServer server([](const ServerRequest& req, ServerConnection& c) {
        if (req.target.rfind("/hop/", 0) == 0) {
            const int n = std::stoi(req.target.substr(5));
            test::respond(c, n < 10 ? 301 : 200, "", {{"Location", "/hop/" + std::to_string(n + 1)}});
        } else if (req.target.rfind("/chain/", 0) == 0) {
            const int n = std::stoi(req.target.substr(7));
            test::respond(c, 307, "", {{"Location", "/chain/" + std::to_string(n + 1)}});
        } else if (req.target == "/ftp") {
            test::respond(c, 302, "", {{"Location", "ftp://127.0.0.1/file"}});
        } else if (req.target == "/a") {
            test::respond(c, 302, "", {{"Location", "/b"}});
        } else {
            test::respond(c, 302, "", {{"Location", "/a"}});
        }
    });
    auto c = client();
    // Ten redirects are followed.
    auto ten = send(c, server.url("/hop/0"));
    EXPECT_EQ(ten.status(), 200);
    EXPECT_EQ(ten.url(), server.url("/hop/10"));

    auto many = send_error(c, server.url("/chain/0"));
    EXPECT_EQ(many.kind, HttpErrorKind::redirect);
    // Ten redirects take /chain/0 to /chain/10. Its 307 would be the eleventh, so it is refused,
    // and the error names /chain/10.
    EXPECT_EQ(many.to_string(), "error following redirect for url (" + server.url("/chain/10") + "): too many redirects");

    auto elsewhere = send_error(c, server.url("/ftp"));
    EXPECT_EQ(elsewhere.kind, HttpErrorKind::redirect);
    EXPECT_EQ(elsewhere.to_string(), "error following redirect for url (" + server.url("/ftp") +
                                         "): redirect to a URL that is not http or https");

    auto loop = send_error(c, server.url("/a"));
    EXPECT_EQ(loop.kind, HttpErrorKind::redirect);
    // The loop is caught at /b, whose Location points back to /a, which was already visited. The
    // error names /b.
    EXPECT_EQ(loop.to_string(), "error following redirect for url (" + server.url("/b") + "): redirect loop detected");
}

// ---- connections and proxies ---------------------------------------------------------------

TEST_F(HttpClientTest, OneConnectionServesEveryRequestOfAClient) {
    // Five requests in a row, each echoing its own target, all on connection number 1 of the
    // server.
    FaultServer server([](const ServerRequest& req, ServerConnection& c) { test::respond(c, 200, req.target); });
    auto c = client();
    for (int i = 0; i < 5; ++i) {
        auto body = response_body_blocking(send(c, server.url("/r" + std::to_string(i))));
        ASSERT_TRUE(body.ok());
        EXPECT_EQ(text(body.value()), "/r" + std::to_string(i));
    }
    EXPECT_EQ(server.request_count(), 5u);
    EXPECT_EQ(server.connection_count(), 1u);
    for (const auto& req : server.requests()) EXPECT_EQ(req.connection, 1u);
}

TEST_F(HttpClientTest, ServerClosingAnIdleConnectionIsNotAFailure) {
    FaultServer server([](const ServerRequest& req, ServerConnection& c) {
        test::respond(c, 200, req.target);
        c.close();  // without announcing it, as servers do when a keep-alive connection idles out
    });
    auto c = client();
    for (const std::string path : {"/1", "/2", "/3"}) {
        auto body = response_body_blocking(send(c, server.url(path)));
        ASSERT_TRUE(body.ok()) << body.error().to_string();
        EXPECT_EQ(text(body.value()), path);
    }
    // Each request after a close needs a new connection. The client opens it without reporting the
    // closed one as a failure, so three requests give three connections.
    EXPECT_EQ(server.connection_count(), 3u);
}

TEST_F(HttpClientTest, ClientRecoversAfterAbandonedAndFailedResponses) {
    FaultServer server([](const ServerRequest& req, ServerConnection& c) {
        if (req.target == "/big") {
            c.write(test::response_head(200, {{"Content-Length", "50000000"}}));
            std::string block(256 * 1024, 'b');
            // Writes blocks until a write fails, when the client has gone away, so the server
            // stops once the response is abandoned.
            while (c.write(block)) {
            }
        } else if (req.target == "/stall") {
            c.stall();
        } else {
            test::respond(c, 200, "fine");
        }
    });
    // A read timeout short enough for the stall, long enough for the other answers under load.
    auto c = client(2000ms, 1000ms);
    {
        auto r = send(c, server.url("/big"));
        auto first = response_body_next_chunk_blocking(r);
        ASSERT_TRUE(first.ok() && first.value());
    }  // dropped mid-body
    // The stall ends at the 1 s read limit. /ok must still succeed afterwards, so neither the
    // abandoned body nor the timed-out wait leaves the client unusable.
    EXPECT_FALSE(http_send_blocking(http_get(c, server.url("/stall"))).ok());
    auto body = response_body_blocking(send(c, server.url("/ok")));
    ASSERT_TRUE(body.ok()) << body.error().to_string();
    EXPECT_EQ(text(body.value()), "fine");
}

TEST_F(HttpClientTest, ProxyIsTakenFromTheEnvironment) {
    FaultServer proxy([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, "via proxy"); });
    // The lower-case http_proxy is set, and TearDown clears it again.
    test::set_env("http_proxy", proxy.origin().c_str());
    auto c = client();
    // The .invalid domain never resolves, so the answer can only have come through the proxy. The
    // response's url() still shows the origin URL, not the proxy's.
    auto r = send(c, "http://dovra.invalid/x");
    EXPECT_EQ(r.url(), "http://dovra.invalid/x");
    auto body = response_body_blocking(std::move(r));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(text(body.value()), "via proxy");
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Through an HTTP proxy the request target is the absolute URL, and Host names the origin, not
    // the proxy.
    EXPECT_EQ(reqs[0].target, "http://dovra.invalid/x");
    EXPECT_EQ(reqs[0].header("Host"), "dovra.invalid");
}

// The environment's proxy for the request's scheme wins; without one the system setting applies,
// its entry for the scheme before one for every scheme, with its bypass list in curl's form and
// "<local>" sending host names without a dot direct.
TEST(ProxyChoice, EnvironmentFirstThenTheSystemSetting) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        const char* scheme;
        const char* host;
        Env env;
        std::optional<SystemProxyConfig> system;
        std::optional<std::string> url;
        std::string no_proxy;
    };
    // A proxy for every scheme with a bypass list. In curl's form "<local>" is dropped,
    // "*.corp.example" becomes "corp.example", "intranet" stays as it is, and "10.*" is not
    // carried over, as the expected "corp.example,intranet" shows.
    const SystemProxyConfig one{"proxy.corp:8080", "<local>;*.corp.example;intranet;10.*"};
    const SystemProxyConfig per_scheme{"http=web.corp:3128 https=tls.corp:3129;ftp=f.corp:21", ""};
    const SystemProxyConfig https_only{"https=tls.corp:3129", ""};
    const SystemProxyConfig no_local{"proxy.corp:8080", "*.corp.example"};
    // Surrounding spaces and upper case still count as the <local> entry. It is the only entry, so
    // the bypass list passed on is empty.
    const SystemProxyConfig local_upper{"proxy.corp:8080", " <LOCAL> "};
    const char* cdn = "updates.example.com";
    const Case cases[] = {
        {"no system proxy", "http", cdn, {}, std::nullopt, std::nullopt, ""},
        {"system proxy for every scheme", "https", cdn, {}, one, "http://proxy.corp:8080", "corp.example,intranet"},
        {"http entry", "http", cdn, {}, per_scheme, "http://web.corp:3128", ""},
        {"https entry", "https", cdn, {}, per_scheme, "http://tls.corp:3129", ""},
        {"no entry for the scheme", "http", cdn, {}, https_only, std::nullopt, ""},
        {"environment http_proxy", "http", cdn, {{"http_proxy", "http://env:1"}}, one, std::nullopt, ""},
        {"environment HTTPS_PROXY", "https", cdn, {{"HTTPS_PROXY", "http://env:1"}}, one, std::nullopt, ""},
        {"environment all_proxy", "https", cdn, {{"all_proxy", "http://env:1"}}, one, std::nullopt, ""},
        // curl reads "http_proxy" only in lower case, so the upper-case one leaves the system's.
        {"HTTP_PROXY is not curl's", "http", cdn, {{"HTTP_PROXY", "http://env:1"}}, one, "http://proxy.corp:8080",
         "corp.example,intranet"},
        {"another scheme's variable", "http", cdn, {{"https_proxy", "http://env:1"}}, one, "http://proxy.corp:8080",
         "corp.example,intranet"},
        {"empty variable", "http", cdn, {{"http_proxy", ""}}, one, "http://proxy.corp:8080", "corp.example,intranet"},
        {"proxy with its own scheme", "http", cdn, {}, SystemProxyConfig{"http://p.corp:80", ""}, "http://p.corp:80", ""},
        // "<local>": a name without a dot is an intranet host and goes direct.
        {"<local>: intranet name direct", "https", "updates", {}, one, std::nullopt, ""},
        {"<local>: in any case", "http", "buildserver", {}, local_upper, std::nullopt, ""},
        {"<local>: a dotted name is proxied", "https", "updates.corp", {}, one, "http://proxy.corp:8080",
         "corp.example,intranet"},
        {"<local>: an address is proxied", "http", "192.168.1.5", {}, local_upper, "http://proxy.corp:8080", ""},
        {"without <local> an intranet name is proxied", "https", "updates", {}, no_local, "http://proxy.corp:8080",
         "corp.example"},
    };
    for (const auto& c : cases) {
        // Looks up names exactly as spelled, so HTTP_PROXY and http_proxy are separate entries and
        // only the one the case sets is found.
        EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        auto chosen = choose_proxy(c.scheme, c.host, env, c.system);
        // A nullopt result covers both going direct and, in the environment cases, a proxy taken
        // from the environment. Only the system-setting cases compare a URL and a bypass list.
        ASSERT_EQ(chosen.has_value(), c.url.has_value()) << c.name;
        if (!chosen) continue;
        EXPECT_EQ(chosen->url, *c.url) << c.name;
        EXPECT_EQ(chosen->no_proxy, c.no_proxy) << c.name;
    }
}

// The system setting (here a fixed one in place of the user's) reaches the client's requests, and
// its bypass list is honoured.
TEST_F(HttpClientTest, SystemProxyIsAppliedWithoutOneInTheEnvironment) {
    FaultServer proxy([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, "via system proxy"); });
    FaultServer direct([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, "direct"); });
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    // The source is read when the client is built. It is emptied right after client(), yet later
    // requests still go through the proxy.
    set_system_proxy_source([&] { return std::optional<SystemProxyConfig>({proxy_address, "<local>;127.0.0.1"}); });
    auto c = client();
    set_system_proxy_source({});
    auto body = response_body_blocking(send(c, "http://dovra.invalid/s"));
    ASSERT_TRUE(body.ok()) << body.error().to_string();
    EXPECT_EQ(text(body.value()), "via system proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://dovra.invalid/s");
    auto bypassed = response_body_blocking(send(c, direct.url("/d")));
    ASSERT_TRUE(bypassed.ok()) << bypassed.error().to_string();
    EXPECT_EQ(text(bypassed.value()), "direct");
    EXPECT_EQ(proxy.request_count(), 1u);
}

// "<local>" reaches the client's requests: a name without a dot goes direct, past the proxy.
TEST_F(HttpClientTest, LocalNamesBypassTheSystemProxy) {
    FaultServer proxy([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, "via system proxy"); });
    FaultServer direct([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, "direct"); });
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    set_system_proxy_source([&] { return std::optional<SystemProxyConfig>({proxy_address, "<local>"}); });
    auto c = client();
    set_system_proxy_source({});
    // curl resolves "localhost" itself, to the loopback addresses.
    auto bypassed = response_body_blocking(send(c, "http://localhost:" + std::to_string(direct.port()) + "/d"));
    ASSERT_TRUE(bypassed.ok()) << bypassed.error().to_string();
    EXPECT_EQ(text(bypassed.value()), "direct");
    EXPECT_EQ(proxy.request_count(), 0u);
    auto proxied = response_body_blocking(send(c, "http://dovra.invalid/s"));
    ASSERT_TRUE(proxied.ok()) << proxied.error().to_string();
    EXPECT_EQ(text(proxied.value()), "via system proxy");
    EXPECT_EQ(proxy.request_count(), 1u);
}

// What the client sets on its requests' handles for the system's TLS layer and a proxy's sign-in,
// which the test system cannot show: Schannel's revocation check tolerates an unreachable
// revocation service, and a proxy asking for Windows sign-in (NTLM, Negotiate) gets the user's own
// credentials through SSPI. The Windows build's curl is Schannel with SSPI; on Linux (OpenSSL)
// neither option is set.
TEST_F(HttpClientTest, TlsRevocationAndProxySignInOptions) {
    // The library's reported TLS backend and feature bits decide which handle options the rest of
    // the test expects.
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    const bool schannel = std::string_view(curl->ssl_version ? curl->ssl_version : "").find("Schannel") !=
                          std::string_view::npos;
    const bool sspi = (curl->features & CURL_VERSION_SSPI) != 0;
#ifdef _WIN32
    EXPECT_TRUE(schannel) << curl->ssl_version;
    EXPECT_TRUE(sspi);
    EXPECT_NE(curl->features & CURL_VERSION_NTLM, 0);
    EXPECT_NE(curl->features & CURL_VERSION_SPNEGO, 0);
#else
    EXPECT_FALSE(schannel) << curl->ssl_version;
    EXPECT_FALSE(sspi);
#endif
    std::mutex m;
    std::map<int, detail::EasyOption> set;
    // record empties earlier captures and installs a recorder that keeps the last value set for
    // each option number. recorded removes the recorder and returns a copy of the map, both under
    // m.
    auto record = [&] {
        std::lock_guard lock(m);
        set.clear();
        detail::set_easy_option_recorder([&](const detail::EasyOption& o) {
            std::lock_guard inner(m);
            set[o.option] = o;
        });
    };
    auto recorded = [&] {
        detail::set_easy_option_recorder({});
        std::lock_guard lock(m);
        return set;
    };
    FaultServer proxy([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, "via system proxy"); });
    FaultServer direct([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, "direct"); });

    // Direct, without any proxy.
    auto plain = client();
    record();
    // The client is built before record() is called, so the captured options are those set on this
    // request's handle.
    ASSERT_TRUE(response_body_blocking(send(plain, direct.url("/d"))).ok());
    auto options = recorded();
    ASSERT_TRUE(options.count(CURLOPT_URL));
    EXPECT_EQ(options[CURLOPT_URL].text, direct.url("/d"));
    if (schannel) {
        ASSERT_TRUE(options.count(CURLOPT_SSL_OPTIONS));
        EXPECT_EQ(options[CURLOPT_SSL_OPTIONS].number, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    } else {
        EXPECT_FALSE(options.count(CURLOPT_SSL_OPTIONS));
    }
    EXPECT_FALSE(options.count(CURLOPT_PROXY));
    EXPECT_FALSE(options.count(CURLOPT_PROXYAUTH));
    EXPECT_FALSE(options.count(CURLOPT_PROXYUSERPWD));

    // Through the system proxy.
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    set_system_proxy_source([&] { return std::optional<SystemProxyConfig>({proxy_address, ""}); });
    auto proxied = client();
    set_system_proxy_source({});
    record();
    auto body = response_body_blocking(send(proxied, "http://dovra.invalid/s"));
    ASSERT_TRUE(body.ok()) << body.error().to_string();
    EXPECT_EQ(text(body.value()), "via system proxy");
    options = recorded();
    ASSERT_TRUE(options.count(CURLOPT_PROXY));
    EXPECT_EQ(options[CURLOPT_PROXY].text, "http://" + proxy_address);
    EXPECT_EQ(options.count(CURLOPT_SSL_OPTIONS), schannel ? 1u : 0u);
    if (sspi) {
        ASSERT_TRUE(options.count(CURLOPT_PROXYAUTH));
        EXPECT_EQ(options[CURLOPT_PROXYAUTH].number, static_cast<long>(CURLAUTH_NTLM | CURLAUTH_NEGOTIATE));
        ASSERT_TRUE(options.count(CURLOPT_PROXYUSERPWD));
        // An empty user and password, ":", go with the SSPI sign-in options.
        EXPECT_EQ(options[CURLOPT_PROXYUSERPWD].text, ":");
    } else {
        EXPECT_FALSE(options.count(CURLOPT_PROXYAUTH));
        EXPECT_FALSE(options.count(CURLOPT_PROXYUSERPWD));
    }
    // A proxy that does not ask for sign-in sees no credentials.
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_FALSE(proxy.requests()[0].header("Proxy-Authorization").has_value());
}

TEST_F(HttpClientTest, ClientAndResponseMayMoveBetweenThreads) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, std::string(5000, 'm')); });
    auto c = client();
    std::optional<Result<Response, HttpError>> sent;
    // The send runs on one thread and the body read on another. Each thread is joined before its
    // result is used, so the client and the response move across threads with nothing else
    // touching them.
    std::thread([&] { sent.emplace(http_send_blocking(http_get(c, server.url("/m")))); }).join();
    ASSERT_TRUE(sent->ok());
    Response r = std::move(*sent).value();
    // body starts as a failure, so it can only be ok if the second thread's read succeeded.
    Result<std::vector<std::byte>, HttpError> body = fail(HttpError{});
    std::thread([&] { body = response_body_blocking(std::move(r)); }).join();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value().size(), 5000u);
}


// ---- from tasks: the waits hold no thread ----------------------------------------------------

using runtime::Runtime;
using runtime::RuntimeOptions;
using runtime::Task;

// Each failure becomes text prefixed "send: " or "body: ", so a test compares a single string
// whatever went wrong.
Task<std::string> fetch_text(HttpClient& c, std::string url) {
    auto request = http_get(c, std::move(url));
    auto sent = co_await http_send(std::move(request));
    if (!sent.ok()) co_return "send: " + sent.error().to_string();
    auto body = co_await response_body(std::move(sent).value());
    if (!body.ok()) co_return "body: " + body.error().to_string();
    co_return std::string(reinterpret_cast<const char*>(body.value().data()), body.value().size());
}

// On a runtime of one worker thread, two requests from two tasks are both in flight at once: the
// server answers neither before it has both, so neither task's wait may hold that thread.
TEST_F(HttpClientTest, TasksWaitingForResponsesHoldNoThread) {
    std::mutex m;
    std::condition_variable cv;
    std::size_t arrived = 0;
    bool met = false;
    // Each connection thread counts itself and waits up to 5 s for the other. met is true only if
    // both requests were at the server at the same time.
    FaultServer server([&](const ServerRequest& req, ServerConnection& c) {
        {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            met = cv.wait_for(lock, 5s, [&] { return arrived >= 2; });
        }
        test::respond(c, 200, "answer " + req.target);
    });
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto a = client();
    auto b = client();
    auto first = runtime::spawn_task(rt, fetch_text(a, server.url("/a")));
    auto second = runtime::spawn_task(rt, fetch_text(b, server.url("/b")));
    // Awaiting the handles one after the other is enough, because both tasks were spawned, and are
    // running, before block_on starts.
    auto both = [](runtime::TaskHandle<std::string>& x, runtime::TaskHandle<std::string>& y) -> Task<std::string> {
        std::string one = co_await runtime::await_task(x);
        std::string two = co_await runtime::await_task(y);
        co_return one + "|" + two;
    };
    EXPECT_EQ(runtime::block_on(rt, both(first, second)), "answer /a|answer /b");
    EXPECT_TRUE(met) << "the second request was sent only after the first one's answer";
}

// Awaited from a task, the read timeout is the runtime's timer: a silent server is given up on
// after it, and the client's one connection then serves the next request.
TEST_F(HttpClientTest, TaskReadTimeoutEndsTheWaitAndTheClientGoesOn) {
    FaultServer server([](const ServerRequest& req, ServerConnection& c) {
        if (req.target == "/silent") {
            c.stall();
            return;
        }
        test::respond(c, 200, "fine");
    });
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // A 300 ms read limit. The 280 ms floor below allows for timer slack.
    auto c = client(2000ms, 300ms);
    const auto started = std::chrono::steady_clock::now();
    const std::string silent = runtime::block_on(rt, fetch_text(c, server.url("/silent")));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 280ms);
    EXPECT_EQ(silent, "send: error sending request for url (" + server.url("/silent") + "): operation timed out");
    EXPECT_EQ(runtime::block_on(rt, fetch_text(c, server.url("/x"))), "fine");
    EXPECT_EQ(runtime::block_on(rt, fetch_text(c, server.url("/y"))), "fine");
    EXPECT_EQ(server.connection_count(), 2u);  // the timed-out one, then one for both others
}

// Holds a runtime's worker thread until released.
struct WorkerGate {
    std::mutex m;
    std::condition_variable cv;
    bool stuck = false;
    bool released = false;
};

// Blocks the worker thread inside the coroutine until released, so no other task can run on that
// worker meanwhile.
Task<void> stick(WorkerGate& g) {
    std::unique_lock lock(g.m);
    g.stuck = true;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.released; });
    co_return;
}

// The blocking calls drive the client themselves: made from the blocking pool while every worker
// of the runtime is stuck, they still complete.
TEST_F(HttpClientTest, BlockingCallsFromThePoolNeedNoFreeWorker) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) { test::respond(c, 200, "from the pool"); });
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    WorkerGate gate;
    auto stuck_task = runtime::spawn_task(rt, stick(gate));
    {
        std::unique_lock lock(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(lock, 10s, [&] { return gate.stuck; }));
    }
    std::string got;
    // The closure runs on the blocking thread while the only worker is stuck in stick. The request
    // completes only if the blocking calls need no worker, and the closure then releases the gate.
    rt.post_blocking([&] {
        auto c = client();
        auto sent = http_send_blocking(http_get(c, server.url("/p")));
        if (sent.ok()) {
            auto body = response_body_blocking(std::move(sent).value());
            if (body.ok()) got = text(body.value());
        }
        std::lock_guard lock(gate.m);
        gate.released = true;
        gate.cv.notify_all();
    });
    {
        std::unique_lock lock(gate.m);
        // If the closure finished, released is already set. Setting it once more below still frees
        // the worker when this wait times out.
        EXPECT_TRUE(gate.cv.wait_for(lock, 10s, [&] { return gate.released; }));
        gate.released = true;  // the worker goes on, so that the runtime can stop
        gate.cv.notify_all();
    }
    rt.shutdown();
    EXPECT_EQ(got, "from the pool");
}

// A runtime shut down while a task waits for a response ends that task with it: the shutdown does
// not wait for the server, and the task, its response and its client's transfer are all freed
// (the sanitizer's leak check at exit sees any that are not).
TEST_F(HttpClientTest, ShutdownWhileATaskWaitsFreesTheTask) {
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    // asked tells the test the request has reached the server, so the shutdown below happens while
    // the task is waiting, not before it has sent.
    FaultServer server([&](const ServerRequest&, ServerConnection& c) {
        {
            std::lock_guard lock(m);
            asked = true;
        }
        cv.notify_all();
        c.stall();
    });
    // A 60 s read limit, so within the 5 s bound only the shutdown can end the wait.
    auto c = client(2000ms, 60000ms);
    {
        Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
        auto waiting = runtime::spawn_task(rt, fetch_text(c, server.url("/never")));
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return asked; }));
        }
        const auto started = std::chrono::steady_clock::now();
        rt.shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // The task did not finish: the shutdown ended it without letting it produce a result.
        EXPECT_FALSE(waiting.is_finished());
    }
    // The server's stalled handler is released only after the runtime and its task are gone.
    server.release_stalls();
}

}  // namespace
}  // namespace dovra::platform::http
