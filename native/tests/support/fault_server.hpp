#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests that need a peer that misbehaves on purpose. Each
// request is parsed and handed to the test's handler together with its connection, on which the
// handler writes raw bytes, closes, resets or stalls. After the handler returns the connection
// serves the next request, unless the handler ended it.
//
// Every connection has its own thread; the sockets live on one event loop of the server's, which
// each connection's waits go through, so the server's stop ends every wait and the destructor
// returns promptly even while handlers stall or the client stopped reading. The same code runs on
// every system the tests run on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace dovra::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ServerRequest {
    std::string method;
    std::string target;   // as sent: a path, or an absolute URI when the server acts as a proxy
    std::string version;  // "HTTP/1.1"
    Headers headers;
    std::string body;              // the bytes its Content-Length announced
    std::uint64_t connection = 0;  // serial number of the connection it came on, from 1
    std::uint64_t serial = 0;      // serial number of the request on this server, from 1

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

class FaultServer;

namespace detail {
struct ServerSocket;
}

class ServerConnection {
public:
    ServerConnection(FaultServer& server, std::shared_ptr<detail::ServerSocket> socket, std::uint64_t serial);
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;
    ~ServerConnection();

    std::uint64_t serial() const { return serial_; }

    // Writes all the bytes; false once the peer is gone, the connection ended or the server stops.
    bool write(std::string_view bytes);
    bool write(std::span<const std::byte> bytes);
    // Orderly close after what was written (FIN).
    void close();
    // Abortive close: SO_LINGER 0, so the peer gets a RST.
    void reset();
    bool ended() const { return !open_; }

    // Waits for the duration; false when the server stopped (or stalls were released) first.
    bool sleep_for(std::chrono::milliseconds d);
    // Waits until the server stops or release_stalls() is called.
    void stall();

    std::uint64_t bytes_written() const { return written_; }

private:
    friend class FaultServer;
    // The next bytes from the peer into `into`; 0 at its end, on an error or once the server stops.
    std::size_t read_some(std::span<char> into);

    FaultServer& server_;
    std::shared_ptr<detail::ServerSocket> socket_;
    bool open_ = true;
    std::uint64_t serial_;
    std::uint64_t written_ = 0;
};

using Handler = std::function<void(const ServerRequest&, ServerConnection&)>;
// Runs when a connection is accepted, before any request is read (to speak first, or to end the
// connection at once).
using AcceptHandler = std::function<void(ServerConnection&)>;

class FaultServer {
public:
    // Listens on 127.0.0.1 at an ephemeral port; a failure to listen there ends the test run.
    explicit FaultServer(Handler handler, AcceptHandler on_accept = {});
    // Listens on 127.0.0.1 at the given port (0: ephemeral).
    static Result<std::unique_ptr<FaultServer>, IoError> listen(std::uint16_t port, Handler handler,
                                                                AcceptHandler on_accept = {});

    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;
    ~FaultServer();

    std::uint16_t port() const { return port_; }
    std::string origin() const;                      // "http://127.0.0.1:PORT"
    std::string url(std::string_view path) const;    // origin() + path

    std::size_t request_count() const;
    std::size_t connection_count() const { return connections_.load(); }
    std::vector<ServerRequest> requests() const;
    // Bytes written to clients, over all connections.
    std::uint64_t bytes_written() const { return bytes_written_.load(); }

    // Wakes every handler waiting in stall() or sleep_for().
    void release_stalls();
    // Stops accepting, ends every connection and joins the threads. Idempotent.
    void stop();

private:
    struct Tag {};
    struct Loop;  // the event loop, its thread, the listening socket and the accepted sockets
    FaultServer(Tag, Handler handler, AcceptHandler on_accept);
    std::optional<IoError> open(std::uint16_t port);
    void accept_next();
    void serve(std::shared_ptr<detail::ServerSocket> socket, std::uint64_t serial);

    friend class ServerConnection;

    Handler handler_;
    AcceptHandler on_accept_;
    std::unique_ptr<Loop> loop_;
    std::uint16_t port_ = 0;

    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::uint64_t> bytes_written_{0};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t release_generation_ = 0;
    std::vector<ServerRequest> requests_;
    std::vector<std::thread> threads_;
};

// A response head with the status line and the given headers, ending in the blank line.
std::string response_head(int status, const Headers& headers = {});
// A whole response: head with Content-Length, then the body.
bool respond(ServerConnection& c, int status, std::string_view body, const Headers& headers = {});

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

enum class RangeKind { none, satisfiable, unsatisfiable };

struct ParsedRange {
    RangeKind kind = RangeKind::none;
    ByteRange range;
};

// A single "bytes=" range of a resource of `size` bytes ("a-b", "a-", "-n"). Anything that is not
// a single byte range counts as none, as servers that ignore such headers do.
ParsedRange parse_range(std::optional<std::string> header, std::uint64_t size);

enum class RangeSupport { honour, ignore };

// Serves `data` for the request with correct Range semantics: 206 with Content-Range for a
// satisfiable range, 416 for an unsatisfiable one, 200 with the whole body otherwise. With
// RangeSupport::ignore, always 200 with the whole body, as servers without range support answer.
bool serve_bytes(const ServerRequest& request, ServerConnection& c, std::span<const std::byte> data,
                 RangeSupport ranges = RangeSupport::honour);

// A listening socket whose accept queue is full and never drained: connection attempts to it get
// no answer, so a client's connect timeout expires.
class UnansweredListener {
public:
    UnansweredListener();
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;
    ~UnansweredListener();
    std::uint16_t port() const { return port_; }

private:
    struct Sockets;
    std::unique_ptr<Sockets> sockets_;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that was bound and released, so nothing listens there.
std::uint16_t closed_port();

}  // namespace dovra::test
