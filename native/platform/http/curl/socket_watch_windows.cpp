#include "http/curl/socket_watch.hpp"

#include <asio/generic/stream_protocol.hpp>

#include <winsock2.h>

namespace dovra::platform::http::detail {

namespace {

// The watch waits on a duplicate of curl's SOCKET, which the Asio socket owns and closes when the
// watch is dropped; curl's own descriptor, and so the connection, stays open until it is closed.
// (Handing the SOCKET itself back from the completion port needs Windows 8.1, and Wine cannot.) A
// socket joins the completion port once: the client keeps a connection's watch until its close.
SOCKET duplicate(curl_socket_t socket) {
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(socket, ::GetCurrentProcessId(), &info) != 0) return INVALID_SOCKET;
    return ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
}

class SocketHandleWatch final : public SocketWatch {
public:
    SocketHandleWatch(const asio::any_io_executor& ex, curl_socket_t socket) : socket_(ex) {
        sockaddr_storage address{};
        int length = sizeof address;
        int family = AF_INET;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) family = address.ss_family;
        // A socket that cannot be watched fails its waits, and curl then fails the transfer.
        const SOCKET copy = duplicate(socket);
        if (copy == INVALID_SOCKET) return;
        std::error_code ec;
        socket_.assign(asio::generic::stream_protocol(family, IPPROTO_TCP), copy, ec);
        if (ec) ::closesocket(copy);
    }

    void async_wait(bool writable, std::function<void(std::error_code)> done) override {
        socket_.async_wait(writable ? asio::socket_base::wait_write : asio::socket_base::wait_read, std::move(done));
    }
    void cancel() override {
        std::error_code ec;
        socket_.cancel(ec);
    }

private:
    asio::generic::stream_protocol::socket socket_;
};

}  // namespace

std::unique_ptr<SocketWatch> watch_socket(const asio::any_io_executor& ex, curl_socket_t socket) {
    return std::make_unique<SocketHandleWatch>(ex, socket);
}

int close_socket(curl_socket_t socket) { return ::closesocket(socket); }

bool socket_has_input(curl_socket_t socket) {
    WSAPOLLFD p{};
    p.fd = socket;
    p.events = POLLRDNORM;
    return ::WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
}

}  // namespace dovra::platform::http::detail
