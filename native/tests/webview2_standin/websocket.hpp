#pragma once
// Just enough HTTP/1.1 and WebSocket (RFC 6455) over Winsock to speak to Chromium's DevTools on
// 127.0.0.1: a request with the whole body read back, and a WebSocket with masked text frames from
// this side. One thread reads; any thread may send.
#include <winsock2.h>

#include <mutex>
#include <string>
#include <string_view>

namespace standin {

// Starts Winsock once per process.
bool winsock_ready();

// Base64 with padding: the WebSocket key, and the bodies the DevTools protocol carries.
std::string base64(std::string_view bytes);

// METHOD PATH on HOST:PORT; the body of a 2xx answer.
bool http_request(const std::string& host, int port, const std::string& method, const std::string& path,
                  std::string& body, std::string& error);

class WebSocket {
public:
    WebSocket() = default;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    ~WebSocket();

    bool connect(const std::string& host, int port, const std::string& path, std::string& error);
    bool send_text(const std::string& text);
    // The next whole text message; false once the connection has ended.
    bool receive(std::string& message);
    // Ends the connection; a thread blocked in receive returns false.
    void close();

private:
    bool send_frame(unsigned char opcode, const std::string& payload);
    bool read_exact(char* out, std::size_t n);

    SOCKET socket_ = INVALID_SOCKET;
    std::mutex send_mutex_;
    std::string buffered_;  // bytes read past the handshake
};

}  // namespace standin
