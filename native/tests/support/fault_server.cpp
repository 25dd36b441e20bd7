#include "support/fault_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "error/panic.hpp"

namespace dovra::test {

namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kWriteBlock = 256 * 1024;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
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
        default: return "Status";
    }
}

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equal_ignoring_case(n, name)) return v;
    }
    return std::nullopt;
}

// ---- connection ----------------------------------------------------------------------------

ServerConnection::ServerConnection(FaultServer& server, int fd, std::uint64_t serial)
    : server_(server), fd_(fd), serial_(serial) {}

ServerConnection::~ServerConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool ServerConnection::wait_fd(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {server_.wake_fds_[0], POLLIN, 0}};
    for (;;) {
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        if (fds[1].revents) return false;
        if (fds[0].revents) return true;
    }
}

bool ServerConnection::write(std::span<const std::byte> bytes) {
    const auto* p = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        if (fd_ < 0 || server_.stopping_.load()) return false;
        ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
            server_.bytes_written_.fetch_add(static_cast<std::uint64_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_fd(POLLOUT)) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool ServerConnection::write(std::string_view bytes) {
    return write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

void ServerConnection::close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    // Unread input would turn the close into a reset.
    char sink[4096];
    while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd_);
    fd_ = -1;
}

void ServerConnection::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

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
    server_.wake_.wait(lock, [&] { return server_.stopping_.load() || server_.release_generation_ != generation; });
}

// ---- server --------------------------------------------------------------------------------

FaultServer::FaultServer(Tag, Handler handler, AcceptHandler on_accept)
    : handler_(std::move(handler)), on_accept_(std::move(on_accept)) {}

FaultServer::FaultServer(Handler handler, AcceptHandler on_accept)
    : handler_(std::move(handler)), on_accept_(std::move(on_accept)) {
    if (auto err = open(0)) panic("fault server cannot listen on 127.0.0.1: " + err->to_string());
}

Result<std::unique_ptr<FaultServer>, IoError> FaultServer::listen(std::uint16_t port, Handler handler,
                                                                  AcceptHandler on_accept) {
    std::unique_ptr<FaultServer> server(new FaultServer(Tag{}, std::move(handler), std::move(on_accept)));
    if (auto err = server->open(port)) return fail(std::move(*err));
    return server;
}

std::optional<IoError> FaultServer::open(std::uint16_t port) {
    if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) return IoError::last_os_error();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return IoError::last_os_error();
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto addr = loopback(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return IoError::last_os_error();
    if (::listen(listen_fd_, 128) != 0) return IoError::last_os_error();
    port_ = bound_port(listen_fd_);
    acceptor_ = std::thread([this] { accept_loop(); });
    return std::nullopt;
}

FaultServer::~FaultServer() {
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_fds_) {
        if (fd >= 0) ::close(fd);
    }
}

std::string FaultServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FaultServer::url(std::string_view path) const { return origin() + std::string(path); }

std::size_t FaultServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::vector<ServerRequest> FaultServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FaultServer::release_stalls() {
    std::lock_guard lock(mutex_);
    ++release_generation_;
    wake_.notify_all();
}

void FaultServer::stop() {
    if (stopping_.exchange(true)) return;
    if (wake_fds_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(wake_fds_[1], &b, 1);
    }
    {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has ended, so the list no longer grows.
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void FaultServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || fds[1].revents) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::uint64_t serial = ++connections_;
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, fd, serial] { serve(fd, serial); });
    }
}

void FaultServer::serve(int fd, std::uint64_t serial) {
    ServerConnection conn(*this, fd, serial);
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
            if (buf.size() > kMaxHeadBytes || !conn.wait_fd(POLLIN)) return;
            char tmp[16384];
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n > 0) {
                buf.append(tmp, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return;
            }
        }
        ServerRequest req;
        req.connection = serial;
        std::string_view head(buf.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) return;
        req.method = std::string(request_line.substr(0, sp1));
        req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        req.version = std::string(request_line.substr(sp2 + 1));
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto next = head.find("\r\n", pos);
            if (next == std::string_view::npos) next = head.size();
            std::string_view line = head.substr(pos, next - pos);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
            }
            pos = next + 2;
        }
        buf.erase(0, head_end + 4);
        // A request body is read and kept with the request.
        std::uint64_t body = 0;
        if (auto cl = req.header("Content-Length")) parse_u64(trim(*cl), body);
        while (buf.size() < body) {
            if (!conn.wait_fd(POLLIN)) return;
            char tmp[16384];
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
            if (n > 0) buf.append(tmp, static_cast<std::size_t>(n));
        }
        req.body = buf.substr(0, static_cast<std::size_t>(body));
        buf.erase(0, static_cast<std::size_t>(body));
        {
            std::lock_guard lock(mutex_);
            req.serial = requests_.size() + 1;
            requests_.push_back(req);
        }
        try {
            handler_(req, conn);
        } catch (...) {
            conn.reset();
            return;
        }
        auto connection = req.header("Connection");
        if (connection && equal_ignoring_case(trim(*connection), "close")) conn.close();
    }
}

// ---- helpers -------------------------------------------------------------------------------

std::string response_head(int status, const Headers& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) + "\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "\r\n";
    return out;
}

bool respond(ServerConnection& c, int status, std::string_view body, const Headers& headers) {
    Headers all = headers;
    all.emplace_back("Content-Length", std::to_string(body.size()));
    return c.write(response_head(status, all)) && c.write(body);
}

ParsedRange parse_range(std::optional<std::string> header, std::uint64_t size) {
    ParsedRange out;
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
        last = size == 0 ? 0 : size - 1;
    } else {
        if (!parse_u64(b, last) || last < first) return out;
        if (size > 0) last = std::min(last, size - 1);
    }
    if (first >= size) return {RangeKind::unsatisfiable, {}};
    out.kind = RangeKind::satisfiable;
    out.range = {first, last};
    return out;
}

bool serve_bytes(const ServerRequest& request, ServerConnection& c, std::span<const std::byte> data,
                 RangeSupport ranges) {
    const std::uint64_t size = data.size();
    ParsedRange range;
    if (ranges == RangeSupport::honour) range = parse_range(request.header("Range"), size);
    std::span<const std::byte> body = data;
    std::string head;
    switch (range.kind) {
        case RangeKind::unsatisfiable:
            return c.write(response_head(416, {{"Content-Range", "bytes */" + std::to_string(size)},
                                               {"Content-Length", "0"}}));
        case RangeKind::satisfiable:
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

UnansweredListener::UnansweredListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 0) != 0) {
        panic("unanswered listener cannot listen on 127.0.0.1");
    }
    port_ = bound_port(listen_fd_);
    // With a backlog of 0 the queue holds one connection; once it does, new SYNs are dropped.
    auto target = loopback(port_);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler >= 0) {
        if (::connect(filler, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
            fillers_.push_back(filler);
        } else {
            ::close(filler);
        }
    }
}

UnansweredListener::~UnansweredListener() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) panic("cannot bind 127.0.0.1");
    const auto port = bound_port(fd);
    ::close(fd);
    return port;
}

}  // namespace dovra::test
