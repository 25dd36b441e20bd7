#pragma once
// A system-specific part of the curl backend: waiting on the runtime's event loop for a
// socket that libcurl owns (connections, and the resolver's wake-up socket), without taking it
// over. The watch is dropped before the socket is closed and never closes it itself.
//
// POSIX: an Asio descriptor over the file descriptor, released when dropped. Windows: an Asio
// socket (generic stream protocol of the socket's family, IOCP) over a duplicate of the SOCKET,
// closed when dropped.

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <system_error>

namespace dovra::platform::http::detail {

class SocketWatch {
public:
    virtual ~SocketWatch() = default;
    // Calls `done` once the socket can be read (or written), through the watch's executor; with an
    // error when the wait was cancelled or the socket failed.
    virtual void async_wait(bool writable, std::function<void(std::error_code)> done) = 0;
    // Ends the waits under way, which then complete with operation_aborted.
    virtual void cancel() = 0;
};

std::unique_ptr<SocketWatch> watch_socket(const asio::any_io_executor& ex, curl_socket_t socket);

// Closes a socket of curl's once its watch is gone; 0 on success, as curl's close callback answers.
int close_socket(curl_socket_t socket);

// True when the socket has bytes, an end or an error to read right now (it does not wait).
bool socket_has_input(curl_socket_t socket);

}  // namespace dovra::platform::http::detail
