/*
 * Watches curl's sockets on POSIX with an Asio stream descriptor over the raw descriptor, released
 * rather than closed on drop so that only close_socket closes it.
 */
#include "http/curl/socket_watch.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include <poll.h>
#include <unistd.h>

namespace dovra::platform::http::detail {

namespace {

class DescriptorWatch final : public SocketWatch {
public:
    DescriptorWatch(const asio::any_io_executor& ex, curl_socket_t socket) : descriptor_(ex, socket) {}
    // curl closes the socket; the reactor only forgets it.
    ~DescriptorWatch() override { (void)descriptor_.release(); }

    void async_wait(bool writable, std::function<void(std::error_code)> done) override {
        descriptor_.async_wait(writable ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
                               std::move(done));
    }
    void cancel() override {
        std::error_code ec;
        // The error-code overload keeps cancel from throwing, and its result is dropped.
        descriptor_.cancel(ec);
    }

private:
    asio::posix::stream_descriptor descriptor_;
};

}  // namespace

std::unique_ptr<SocketWatch> watch_socket(const asio::any_io_executor& ex, curl_socket_t socket) {
    return std::make_unique<DescriptorWatch>(ex, socket);
}

int close_socket(curl_socket_t socket) { return ::close(socket); }

bool socket_has_input(curl_socket_t socket) {
    pollfd p{socket, POLLIN, 0};
    // A zero timeout returns at once; an error or hang-up counts as input, so a failed or closed
    // peer reads as ready.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace dovra::platform::http::detail
