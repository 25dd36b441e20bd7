/*
 * Tests FaultServer and parse_range through a bare asio client socket, so what the server puts on
 * the wire is checked byte for byte. Each test starts a server with a handler, connects one or
 * more RawClients, sends raw request text and reads either a fixed count or until the server
 * closes. The results are then compared with the server's recorded requests, serials and
 * connection count. One table-driven test covers every Range header form, and one timing test
 * shows that destroying the server returns within a second while handlers stall or block on
 * writes.
 */
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fault_server.hpp"
#include "support/os_codes.hpp"

namespace dovra::test {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A bare client socket: the server is tested without the HTTP client under test elsewhere.
class RawClient {
public:
    // A failed connect is kept in connected_ rather than thrown, so tests check it with
    // ASSERT_TRUE(client.connected()).
    explicit RawClient(std::uint16_t port) : socket_(ctx_) {
        std::error_code ec;
        socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
        connected_ = !ec;
    }
    bool connected() const { return connected_; }
    void send(std::string_view s) {
        std::error_code ec;
        // ASSERT in a void member marks the test failed and returns only from send, not from the
        // test.
        ASSERT_EQ(asio::write(socket_, asio::buffer(s.data(), s.size()), ec), s.size()) << ec.message();
    }
    // Everything until the server closes. The tests' servers always end the connection.
    std::string read_all() {
        std::string out;
        char buf[4096];
        std::error_code ec;
        for (;;) {
            const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
            // Any error ends the loop, including eof when the server closes in order.
            if (ec) break;
            out.append(buf, n);
        }
        // An orderly close counts as 0; any other error keeps its raw value, which tests compare
        // with connection_reset_code.
        last_error_ = ec == asio::error::eof ? 0 : ec.value();
        return out;
    }
    int last_error() const { return last_error_; }
    std::string read_some(std::size_t want) {
        std::string out;
        char buf[4096];
        std::error_code ec;
        while (out.size() < want) {
            // Each read is capped at what is still wanted, so bytes of a later response stay
            // unread; it stops early only on an error.
            const std::size_t n = socket_.read_some(asio::buffer(buf, std::min(sizeof buf, want - out.size())), ec);
            if (ec) break;
            out.append(buf, n);
        }
        return out;
    }

private:
    asio::io_context ctx_{1};
    tcp::socket socket_;
    bool connected_ = false;
    int last_error_ = 0;
};

TEST(ParseRange, SingleByteRangesOfAResource) {
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        RangeKind kind;
        std::uint64_t first, last;
    };
    // "90-500" clamps last to 99, and "-500" (a suffix longer than the resource) covers 0-99. A
    // first byte at or past the size, any range of an empty resource, and "-0" are unsatisfiable.
    // Reversed, multiple, non-bytes and non-numeric ranges fall back to none.
    const Case cases[] = {
        {std::nullopt, 100, RangeKind::none, 0, 0},
        {"bytes=0-9", 100, RangeKind::satisfiable, 0, 9},
        {"bytes=90-", 100, RangeKind::satisfiable, 90, 99},
        {"bytes=90-500", 100, RangeKind::satisfiable, 90, 99},
        {"bytes=-10", 100, RangeKind::satisfiable, 90, 99},
        {"bytes=-500", 100, RangeKind::satisfiable, 0, 99},
        {"bytes=100-", 100, RangeKind::unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeKind::unsatisfiable, 0, 0},
        {"bytes=-0", 100, RangeKind::unsatisfiable, 0, 0},
        {"bytes=9-3", 100, RangeKind::none, 0, 0},
        {"bytes=0-1,5-6", 100, RangeKind::none, 0, 0},
        {"items=0-1", 100, RangeKind::none, 0, 0},
        {"bytes=x-1", 100, RangeKind::none, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = parse_range(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header.value_or("(none)");
        // Only satisfiable results carry a range to check, and those cases all have a header.
        if (r.kind == RangeKind::satisfiable) {
            EXPECT_EQ(r.range.first, c.first) << *c.header;
            EXPECT_EQ(r.range.last, c.last) << *c.header;
        }
    }
}

TEST(FaultServer, ParsesRequestsAndKeepsConnectionsOpen) {
    const std::string data = "0123456789";
    FaultServer server([&](const ServerRequest& req, ServerConnection& c) {
        serve_bytes(req, c, std::as_bytes(std::span(data.data(), data.size())));
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send("GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=2-4\r\n\r\n");
    // 83 is the whole 206 response: a 30-byte status line, 29 bytes of Content-Range, 19 of
    // Content-Length, 2 for the blank line and the 3-byte body. read_all cannot be used because
    // the connection stays open.
    EXPECT_EQ(client.read_some(83),
              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-4/10\r\nContent-Length: 3\r\n\r\n234");
    // Connection: close lets the server end the connection after answering, so read_all returns.
    client.send("GET /b HTTP/1.1\r\nHost: x\r\nRange: bytes=10-\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read_all(),
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n\r\n");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/a");
    EXPECT_EQ(reqs[0].header("range"), "bytes=2-4");
    EXPECT_EQ(reqs[1].serial, 2u);
    // Both requests came on connection 1 and only one connection was counted, so the server kept
    // it open between requests.
    EXPECT_EQ(reqs[1].connection, 1u);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(FaultServer, KeepsEachRequestBodyAndReadsTheNextRequestAfterIt) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) { respond(c, 200, "ok"); });
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    // Both requests in one write: the first body must end exactly at its length.
    client.send("POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nline\r\n\r\nabGET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
    client.read_all();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "line\r\n\r\nab");
    EXPECT_EQ(reqs[1].target, "/b");
    EXPECT_EQ(reqs[1].body, "");
}

TEST(FaultServer, StopsPromptlyWhileHandlersStallOrCannotWrite) {
    auto server = std::make_unique<FaultServer>([](const ServerRequest& req, ServerConnection& c) {
        if (req.target == "/stall") {
            c.stall();
            return;
        }
        // The client never reads: the writes block once the socket buffers are full.
        std::string block(1 << 20, 'x');
        // write returns false only once the connection ends or the server stops, which ends the
        // loop.
        while (c.write(block)) {
        }
    });
    RawClient stalled(server->port());
    RawClient blocked(server->port());
    stalled.send("GET /stall HTTP/1.1\r\n\r\n");
    blocked.send("GET /flood HTTP/1.1\r\n\r\n");
    while (server->request_count() < 2) std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    // Destroying the server runs stop(); the measured time covers ending the stall and the blocked
    // write.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(FaultServer, ReleasedStallsLetTheHandlerGoOn) {
    FaultServer server([](const ServerRequest&, ServerConnection& c) {
        c.stall();
        respond(c, 200, "after");
    });
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    while (server.request_count() < 1) std::this_thread::sleep_for(5ms);
    // The request is counted before the handler reaches its stall, and a release only frees stalls
    // already waiting: release until the answer has come.
    std::atomic<bool> answered{false};
    std::thread releaser([&] {
        while (!answered.load()) {
            server.release_stalls();
            std::this_thread::sleep_for(5ms);
        }
    });
    const std::string got = client.read_all();
    // read_all returns only after the handler has passed its stall and responded, so the releaser
    // stops then.
    answered.store(true);
    releaser.join();
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter");
}

TEST(FaultServer, ListensOnAChosenPortAndRefusesATakenOne) {
    // A port that was bound and released, so the first listen can take it and the second must fail
    // with address in use.
    const auto port = closed_port();
    auto server = FaultServer::listen(port, [](const ServerRequest&, ServerConnection& c) { respond(c, 200, ""); });
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    EXPECT_EQ(server.value()->port(), port);
    auto again = FaultServer::listen(port, [](const ServerRequest&, ServerConnection&) {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().os_code(), address_in_use_code);
}

TEST(FaultServer, ResetAndCloseEndTheConnectionDifferently) {
    FaultServer server([](const ServerRequest& req, ServerConnection& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
        c.sleep_for(50ms);  // let the bytes reach the peer before the connection ends
        if (req.target == "/reset") {
            c.reset();
        } else {
            c.close();
        }
        EXPECT_TRUE(c.ended());
        EXPECT_FALSE(c.write("more"));
    });
    RawClient closed(server.port());
    closed.send("GET /close HTTP/1.1\r\n\r\n");
    // Content-Length announces 10 bytes but only 5 are sent; the orderly close still reads as a
    // plain end, so last_error is 0.
    EXPECT_EQ(closed.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    EXPECT_EQ(closed.last_error(), 0);

    RawClient reset(server.port());
    reset.send("GET /reset HTTP/1.1\r\n\r\n");
    reset.read_all();
    // The abortive close reaches the client as a reset rather than an end of stream.
    EXPECT_EQ(reset.last_error(), connection_reset_code);
}

}  // namespace
}  // namespace dovra::test
