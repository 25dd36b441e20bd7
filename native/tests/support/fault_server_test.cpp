#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <cerrno>
#include <thread>

#include "support/fault_server.hpp"

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

// A bare client socket: the server is tested without the HTTP client under test elsewhere.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Everything until the server closes (or 5 s pass).
    std::string read_all() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        last_error_ = n < 0 ? errno : 0;
        return out;
    }
    int last_error() const { return last_error_; }
    std::string read_some(std::size_t want) {
        std::string out;
        char buf[4096];
        while (out.size() < want) {
            ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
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
    EXPECT_EQ(client.read_some(83),
              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-4/10\r\nContent-Length: 3\r\n\r\n234");
    client.send("GET /b HTTP/1.1\r\nHost: x\r\nRange: bytes=10-\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read_all(),
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n\r\n");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/a");
    EXPECT_EQ(reqs[0].header("range"), "bytes=2-4");
    EXPECT_EQ(reqs[1].serial, 2u);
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
        while (c.write(block)) {
        }
    });
    RawClient stalled(server->port());
    RawClient blocked(server->port());
    stalled.send("GET /stall HTTP/1.1\r\n\r\n");
    blocked.send("GET /flood HTTP/1.1\r\n\r\n");
    while (server->request_count() < 2) std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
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
    answered.store(true);
    releaser.join();
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter");
}

TEST(FaultServer, ListensOnAChosenPortAndRefusesATakenOne) {
    const auto port = closed_port();
    auto server = FaultServer::listen(port, [](const ServerRequest&, ServerConnection& c) { respond(c, 200, ""); });
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    EXPECT_EQ(server.value()->port(), port);
    auto again = FaultServer::listen(port, [](const ServerRequest&, ServerConnection&) {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().os_code(), EADDRINUSE);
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
    EXPECT_EQ(closed.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    EXPECT_EQ(closed.last_error(), 0);

    RawClient reset(server.port());
    reset.send("GET /reset HTTP/1.1\r\n\r\n");
    reset.read_all();
    EXPECT_EQ(reset.last_error(), ECONNRESET);
}

}  // namespace
}  // namespace dovra::test
