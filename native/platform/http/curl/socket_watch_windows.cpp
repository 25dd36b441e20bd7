#include "http/curl/socket_watch.hpp"

#include <asio/generic/stream_protocol.hpp>

#include <winsock2.h>

namespace dovra::platform::http::detail {

namespace {

// An Asio socket over curl's SOCKET, of the socket's own family; released, never closed, when
// dropped.
class SocketHandleWatch final : public SocketWatch {
public:
    SocketHandleWatch(const asio::any_io_executor& ex, curl_socket_t socket) : socket_(ex) {
        sockaddr_storage address{};
        int length = sizeof address;
        int family = AF_INET;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) family = address.ss_family;
        std::error_code ec;
        // A socket that cannot be assigned fails its waits, and curl then fails the transfer.
        socket_.assign(asio::generic::stream_protocol(family, IPPROTO_TCP), socket, ec);
    }
    ~SocketHandleWatch() override {
        std::error_code ec;
        if (socket_.is_open()) (void)socket_.release(ec);
    }

    void async_wait(bool writable, std::function<void(std::error_code)> done) override {
        socket_.async_wait(writable ? asio::socket_base::wait_write : asio::socket_base::wait_read, std::move(done));
    }

private:
    asio::generic::stream_protocol::socket socket_;
};

}  // namespace

std::unique_ptr<SocketWatch> watch_socket(const asio::any_io_executor& ex, curl_socket_t socket) {
    return std::make_unique<SocketHandleWatch>(ex, socket);
}

bool socket_has_input(curl_socket_t socket) {
    WSAPOLLFD p{};
    p.fd = socket;
    p.events = POLLRDNORM;
    return ::WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
}

}  // namespace dovra::platform::http::detail
