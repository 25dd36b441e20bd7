#include "support/fault_server.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "error/panic.hpp"

namespace dovra::test {

namespace detail {
// Held by shared_ptr so that the accept handler, the connection thread and the stop's weak list
// can all refer to the same socket.
struct ServerSocket {
    explicit ServerSocket(asio::io_context& ctx) : socket(ctx) {}
    asio::ip::tcp::socket socket;
};
}  // namespace detail

using tcp = asio::ip::tcp;

namespace {

// A head that grows past this size without a blank line ends the connection; the check comes
// before each read, so up to one more read of 16 KiB can land first.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// serve_bytes writes bodies in slices of this size, so a 600 KiB body goes out as 256, 256 and 88
// KiB.
constexpr std::size_t kWriteBlock = 256 * 1024;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs at both ends and also a trailing CR.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be digits: "12a", "", "+1" and "-1" fail, as does a value past 2^64-1.
    return ec == std::errc() && p == s.data() + s.size();
}

std::string_view reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Any other code gets the generic phrase, so 418 gives "HTTP/1.1 418 Status".
        default: return "Status";
    }
}



tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

IoError io_error(const std::error_code& ec) { return IoError::from_os(ec.value()); }

// Starts an operation on the loop's thread and waits for its end: `start(done)` calls
// done(error, bytes) once, from the loop.
template <class Start>
std::pair<std::error_code, std::size_t> await_on(asio::io_context& ctx, Start start) {
    // Shared between the waiting caller and the completion so it lives until whichever of them
    // ends last; `done` guards the wait against spurious wakeups.
    struct Op {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::error_code ec;
        std::size_t n = 0;
    };
    auto op = std::make_shared<Op>();
    // The operation starts on the loop thread, so `await_on` must never be called from that
    // thread: the wait would block the only thread that could finish it.
    asio::post(ctx, [op, start = std::move(start)]() mutable {
        start([op](std::error_code ec, std::size_t n) {
            std::lock_guard lock(op->m);
            op->done = true;
            op->ec = ec;
            op->n = n;
            op->cv.notify_all();
        });
    });
    std::unique_lock lock(op->m);
    op->cv.wait(lock, [&] { return op->done; });
    return {op->ec, op->n};
}

// Runs `f` on the loop's thread, which alone touches the sockets, and waits for it.
template <class F>
void run_on(asio::io_context& ctx, F f) {
    // Completion is reported at once with no error and zero bytes.
    await_on(ctx, [f = std::move(f)](auto done) mutable {
        f();
        done({}, 0);
    });
}

}  // namespace

struct FaultServer::Loop {
    // A concurrency hint of 1, since only `thread` runs the loop.
    asio::io_context ctx{1};
    // Keeps `run()` going while nothing is pending, so connection destructors can still post to
    // the loop after the acceptor closes; `stop` drops it last.
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    tcp::acceptor acceptor{ctx};
    // Every accepted socket, so that the stop can end the waits on them (loop thread only).
    std::vector<std::weak_ptr<detail::ServerSocket>> sockets;
    std::thread thread;
};

std::optional<std::string> ServerRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // The first header with the name wins, in any case; later duplicates are not returned.
        if (equal_ignoring_case(n, name)) return v;
    }
    return std::nullopt;
}

// ---- connection ----------------------------------------------------------------------------

ServerConnection::ServerConnection(FaultServer& server, std::shared_ptr<detail::ServerSocket> socket,
                                   std::uint64_t serial)
    : server_(server), socket_(std::move(socket)), serial_(serial) {}

ServerConnection::~ServerConnection() {
    // The socket goes on the loop's thread, which may still hold it in the stop's list.
    run_on(server_.loop_->ctx, [this] {
        std::error_code ec;
        socket_->socket.close(ec);
        socket_.reset();
    });
}

std::size_t ServerConnection::read_some(std::span<char> into) {
    // Returns 0 when closed, stopping, on an error or at end of stream (which asio reports as an
    // error), and serve treats 0 as the end of the connection.
    if (!open_ || server_.stopping_.load()) return 0;
    auto [ec, n] = await_on(server_.loop_->ctx, [this, into](auto done) {
        socket_->socket.async_read_some(asio::buffer(into.data(), into.size()), std::move(done));
    });
    return ec ? 0 : n;
}

bool ServerConnection::write(std::span<const std::byte> bytes) {
    const auto* p = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    // A write may send only part of the bytes, so the loop goes on from where the last one
    // stopped, counting bytes on the connection and on the server, and gives up between parts once
    // closed or stopping.
    while (left > 0) {
        if (!open_ || server_.stopping_.load()) return false;
        auto [ec, n] = await_on(server_.loop_->ctx, [this, p, left](auto done) {
            socket_->socket.async_write_some(asio::buffer(p, left), std::move(done));
        });
        if (ec) return false;
        p += n;
        left -= n;
        written_ += n;
        server_.bytes_written_.fetch_add(n);
    }
    return true;
}

bool ServerConnection::write(std::string_view bytes) {
    return write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

void ServerConnection::close() {
    if (!open_) return;
    // Set first so later reads and writes on this connection return at once.
    open_ = false;
    run_on(server_.loop_->ctx, [this] {
        auto& s = socket_->socket;
        std::error_code ec;
        // The FIN goes out before the drain, so the peer sees the end of the response.
        s.shutdown(tcp::socket::shutdown_send, ec);
        // Unread input would turn the close into a reset.
        s.non_blocking(true, ec);
        char sink[4096];
        // The drain ends when a read would block, at end of stream or on any error.
        while (!ec && s.read_some(asio::buffer(sink), ec) > 0) {
        }
        s.close(ec);
    });
}

void ServerConnection::reset() {
    if (!open_) return;
    open_ = false;
    run_on(server_.loop_->ctx, [this] {
        std::error_code ec;
        // Linger on with a zero timeout makes the close send an RST and drop unsent data.
        socket_->socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket_->socket.close(ec);
    });
}

// True when the whole time passed, false when `release_stalls` or `stop` woke it early. Only
// releases after the generation is read here count.
bool ServerConnection::sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(server_.mutex_);
    const auto generation = server_.release_generation_;
    return !server_.wake_.wait_for(lock, d, [&] {
        return server_.stopping_.load() || server_.release_generation_ != generation;
    });
}

void ServerConnection::stall() {
    std::unique_lock lock(server_.mutex_);
    const auto generation = server_.release_generation_;
    // Waits with no limit for the next `release_stalls` after this call, or for `stop`.
    server_.wake_.wait(lock, [&] { return server_.stopping_.load() || server_.release_generation_ != generation; });
}

// ---- server --------------------------------------------------------------------------------

FaultServer::FaultServer(Tag, Handler handler, AcceptHandler on_accept)
    : handler_(std::move(handler)), on_accept_(std::move(on_accept)), loop_(std::make_unique<Loop>()) {}

FaultServer::FaultServer(Handler handler, AcceptHandler on_accept)
    : handler_(std::move(handler)), on_accept_(std::move(on_accept)), loop_(std::make_unique<Loop>()) {
    // Port 0 lets the system choose a port; this constructor panics where `listen` would return
    // the error.
    if (auto err = open(0)) panic("fault server cannot listen on 127.0.0.1: " + err->to_string());
}

Result<std::unique_ptr<FaultServer>, IoError> FaultServer::listen(std::uint16_t port, Handler handler,
                                                                  AcceptHandler on_accept) {
    // Built without opening, so a failed `open` comes back as an error. Destroying the server then
    // reaches `stop`, which returns early since the loop thread never started.
    std::unique_ptr<FaultServer> server(new FaultServer(Tag{}, std::move(handler), std::move(on_accept)));
    if (auto err = server->open(port)) return fail(std::move(*err));
    return server;
}

std::optional<IoError> FaultServer::open(std::uint16_t port) {
    auto& acceptor = loop_->acceptor;
    std::error_code ec;
    const auto at = loopback(port);
    acceptor.open(at.protocol(), ec);
    if (ec) return io_error(ec);
#ifndef _WIN32
    // A port the last server left in its closing states can be taken again. Windows allows that
    // anyway, and there the option would let a second server take a port that one listens on.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor.bind(at, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) return io_error(ec);
    // Read back from the socket, so a request for port 0 stores the port actually bound.
    port_ = acceptor.local_endpoint(ec).port();
    // The first accept is queued before the loop thread starts; its handler then runs on that
    // thread.
    accept_next();
    loop_->thread = std::thread([this] { loop_->ctx.run(); });
    return std::nullopt;
}

FaultServer::~FaultServer() { stop(); }

std::string FaultServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FaultServer::url(std::string_view path) const { return origin() + std::string(path); }

std::size_t FaultServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::vector<ServerRequest> FaultServer::requests() const {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock, so the test reads it while connections keep adding.
    return requests_;
}

void FaultServer::release_stalls() {
    std::lock_guard lock(mutex_);
    // Every stall and sleep begun before this sees a new generation and wakes; ones begun after it
    // wait for the next release.
    ++release_generation_;
    wake_.notify_all();
}

void FaultServer::stop() {
    // Only the first call does the work.
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard lock(mutex_);
        // Notified under the lock so a waiter between its predicate check and its wait cannot miss
        // it.
        wake_.notify_all();
    }
    if (!loop_->thread.joinable()) return;  // never listened
    // Ends the accepting and every wait on a socket; after this no connection is added.
    run_on(loop_->ctx, [this] {
        std::error_code ec;
        // With `stopping_` set and the acceptor closed, the accept handler closes any socket it
        // still gets instead of serving it.
        loop_->acceptor.close(ec);
        for (const auto& weak : loop_->sockets) {
            auto s = weak.lock();
            if (!s) continue;
            // Cancelled before the close: under Wine a close alone can leave a write that waits
            // on a full send buffer without its completion.
            s->socket.cancel(ec);
            s->socket.shutdown(tcp::socket::shutdown_both, ec);
            s->socket.close(ec);
        }
    });
    // After the run_on no accept adds a thread, so `threads_` is read here without the lock. Their
    // reads and writes now fail, serve returns, and each connection destructor still posts to the
    // running loop.
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    // Only now, with no connection left to post work, is the loop let go and its thread joined.
    loop_->work.reset();
    loop_->ctx.stop();
    loop_->thread.join();
}

void FaultServer::accept_next() {
    auto socket = std::make_shared<detail::ServerSocket>(loop_->ctx);
    loop_->acceptor.async_accept(socket->socket, [this, socket](std::error_code ec) {
        // Aborted accepts and those that end after the stop close the socket and do not re-arm, so
        // accepting ends there.
        if (stopping_.load() || ec == asio::error::operation_aborted) {
            std::error_code ignored;
            socket->socket.close(ignored);
            return;
        }
        if (!ec) {
            std::error_code ignored;
            socket->socket.set_option(tcp::no_delay(true), ignored);
            // Expired entries are pruned before each push, so the list keeps only sockets still
            // held by a connection.
            std::erase_if(loop_->sockets, [](const auto& w) { return w.expired(); });
            loop_->sockets.push_back(socket);
            // Connection serials start at 1 and are counted on the loop thread alone.
            const std::uint64_t serial = ++connections_;
            // The lock covers `threads_`, which is otherwise only read by `stop` after accepting
            // has ended.
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, socket, serial] { serve(socket, serial); });
        }
        accept_next();
    });
}

void FaultServer::serve(std::shared_ptr<detail::ServerSocket> socket, std::uint64_t serial) {
    ServerConnection conn(*this, std::move(socket), serial);
    // The accept hook acts before any request is read; if it throws, the connection is reset and
    // nothing is served.
    if (on_accept_) {
        try {
            on_accept_(conn);
        } catch (...) {
            conn.reset();
            return;
        }
    }
    std::string buf;
    while (!stopping_.load() && !conn.ended()) {
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            // The head may be split over many reads; a peer that closes or sends no blank line
            // within the limit ends the connection.
            if (buf.size() > kMaxHeadBytes) return;
            char tmp[16384];
            const std::size_t n = conn.read_some(tmp);
            if (n == 0) return;
            buf.append(tmp, n);
        }
        ServerRequest req;
        req.connection = serial;
        std::string_view head(buf.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.rfind(' ');
        // The method is before the first space and the version after the last: "GET /a b HTTP/1.1"
        // gives "GET", "/a b" and "HTTP/1.1". A line with only one space ends the connection.
        if (sp1 == std::string_view::npos || sp2 == sp1) return;
        req.method = std::string(request_line.substr(0, sp1));
        req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        req.version = std::string(request_line.substr(sp2 + 1));
        // With no CRLF in the head there is only a request line and no headers.
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto next = head.find("\r\n", pos);
            if (next == std::string_view::npos) next = head.size();
            std::string_view line = head.substr(pos, next - pos);
            auto colon = line.find(':');
            // Lines without a colon are skipped; the others keep their order and any duplicates.
            if (colon != std::string_view::npos) {
                req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
            }
            pos = next + 2;
        }
        // Bytes after the blank line stay in `buf` as the body or the next pipelined request.
        buf.erase(0, head_end + 4);
        // A request body is read and kept with the request.
        std::uint64_t body = 0;
        // Without a Content-Length header the body is empty.
        if (auto cl = req.header("Content-Length")) parse_u64(trim(*cl), body);
        while (buf.size() < body) {
            char tmp[16384];
            const std::size_t n = conn.read_some(tmp);
            if (n == 0) return;
            buf.append(tmp, n);
        }
        // Only the body's bytes leave `buf`; any that follow are the next request on this
        // connection.
        req.body = buf.substr(0, static_cast<std::size_t>(body));
        buf.erase(0, static_cast<std::size_t>(body));
        {
            std::lock_guard lock(mutex_);
            // Request serials are 1-based and count across all connections in the order heads were
            // completed.
            req.serial = requests_.size() + 1;
            // Recorded before the handler runs, so a test sees the request even while its handler
            // stalls.
            requests_.push_back(req);
        }
        try {
            handler_(req, conn);
        } catch (...) {
            conn.reset();
            return;
        }
        auto connection = req.header("Connection");
        // Connection: close, in any case, closes the socket after the handler has answered.
        if (connection && equal_ignoring_case(trim(*connection), "close")) conn.close();
    }
}

// ---- helpers -------------------------------------------------------------------------------

std::string response_head(int status, const Headers& headers) {
    // For example, status 404 with no headers gives "HTTP/1.1 404 Not Found" and a blank line.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) + "\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "\r\n";
    return out;
}

bool respond(ServerConnection& c, int status, std::string_view body, const Headers& headers) {
    Headers all = headers;
    // Content-Length always comes from the body here and is added after the caller's headers.
    all.emplace_back("Content-Length", std::to_string(body.size()));
    return c.write(response_head(status, all)) && c.write(body);
}

ParsedRange parse_range(std::optional<std::string> header, std::uint64_t size) {
    ParsedRange out;
    // Kind none, which serve_bytes answers with the whole body, covers a missing header, a unit
    // other than bytes, several ranges and any text that does not parse.
    if (!header) return out;
    std::string_view h = trim(*header);
    if (h.substr(0, 6) != "bytes=") return out;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return out;
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return out;
    std::string_view a = trim(h.substr(0, dash));
    std::string_view b = trim(h.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    if (a.empty()) {
        // Suffix form: the last n bytes.
        if (!parse_u64(b, last)) return out;
        if (last == 0 || size == 0) return {RangeKind::unsatisfiable, {}};
        out.range = {size - std::min(last, size), size - 1};
        out.kind = RangeKind::satisfiable;
        return out;
    }
    if (!parse_u64(a, first)) return out;
    if (b.empty()) {
        // For 1000 bytes, "bytes=200-" gives 200 to 999.
        last = size == 0 ? 0 : size - 1;
    } else {
        // An end before the start, as in "bytes=5-3", is treated as no range, while
        // "bytes=200-5000" is cut to 200 to 999.
        if (!parse_u64(b, last) || last < first) return out;
        if (size > 0) last = std::min(last, size - 1);
    }
    // A start at or past the end, such as "bytes=1000-" on 1000 bytes or any start on an empty
    // body, is unsatisfiable.
    if (first >= size) return {RangeKind::unsatisfiable, {}};
    out.kind = RangeKind::satisfiable;
    out.range = {first, last};
    return out;
}

bool serve_bytes(const ServerRequest& request, ServerConnection& c, std::span<const std::byte> data,
                 RangeSupport ranges) {
    const std::uint64_t size = data.size();
    ParsedRange range;
    // With ranges ignored the kind stays none, so any request gets the full 200 answer.
    if (ranges == RangeSupport::honour) range = parse_range(request.header("Range"), size);
    std::span<const std::byte> body = data;
    std::string head;
    switch (range.kind) {
        case RangeKind::unsatisfiable:
            return c.write(response_head(416, {{"Content-Range", "bytes */" + std::to_string(size)},
                                               {"Content-Length", "0"}}));
        case RangeKind::satisfiable:
            // The range is inclusive: 200 to 999 is 800 bytes.
            body = data.subspan(static_cast<std::size_t>(range.range.first),
                                static_cast<std::size_t>(range.range.last - range.range.first + 1));
            head = response_head(206, {{"Content-Range", "bytes " + std::to_string(range.range.first) + "-" +
                                                             std::to_string(range.range.last) + "/" + std::to_string(size)},
                                       {"Content-Length", std::to_string(body.size())}});
            break;
        case RangeKind::none:
            head = response_head(200, {{"Content-Length", std::to_string(size)}});
            break;
    }
    if (!c.write(head)) return false;
    for (std::size_t off = 0; off < body.size(); off += kWriteBlock) {
        if (!c.write(body.subspan(off, std::min(kWriteBlock, body.size() - off)))) return false;
    }
    return true;
}

// The context is never run; only blocking calls use it, and `fillers` keeps the one connection
// that fills the queue alive as long as the listener.
struct UnansweredListener::Sockets {
    asio::io_context ctx{1};
    tcp::acceptor acceptor{ctx};
    std::vector<tcp::socket> fillers;
};

UnansweredListener::UnansweredListener() : sockets_(std::make_unique<Sockets>()) {
    auto& acceptor = sockets_->acceptor;
    std::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(loopback(0), ec);
    if (!ec) acceptor.listen(0, ec);
    if (ec) panic("unanswered listener cannot listen on 127.0.0.1");
    port_ = acceptor.local_endpoint(ec).port();
    // With a backlog of 0 the queue holds one connection; once it does, new SYNs are dropped.
    tcp::socket filler(sockets_->ctx);
    filler.connect(loopback(port_), ec);
    // If this connect fails the listener still exists, just with a queue that is not full.
    if (!ec) sockets_->fillers.push_back(std::move(filler));
}

// Destruction closes the filler and the acceptor.
UnansweredListener::~UnansweredListener() = default;

std::uint16_t closed_port() {
    asio::io_context ctx{1};
    tcp::acceptor acceptor(ctx);
    std::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(loopback(0), ec);
    if (ec) panic("cannot bind 127.0.0.1");
    // The acceptor never listens and is closed on return, so the port was just handed out and
    // nothing from this call listens on it.
    return acceptor.local_endpoint(ec).port();
}

}  // namespace dovra::test
