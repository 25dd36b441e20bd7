/*
 * Connects to a numeric IPv4 host over TCP and speaks just enough HTTP/1.1 and WebSocket to send
 * requests and exchange frames. http_request opens a fresh connection per call, reads the answer
 * head, then reads the body up to its Content-Length. WebSocket::connect does the upgrade
 * handshake and keeps any bytes that arrived after the head in buffered_; read_exact drains those
 * before calling recv again, so receive sees a continuous frame stream. Sends take send_mutex_ so
 * frames from different threads never interleave on the socket, while one reader thread calls
 * receive.
 */
#include "websocket.hpp"

#include <ws2tcpip.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>

namespace standin {

namespace {

// Callers put a trailing space in what, so "socket " yields "socket failed (N)"; an empty what
// yields just "failed (N)".
std::string last_error(const std::string& what) { return what + "failed (" + std::to_string(WSAGetLastError()) + ")"; }

// Only numeric IPv4 addresses are accepted because inet_pton does no name lookup; on any failure
// error is set and INVALID_SOCKET returned with nothing left open.
SOCKET connect_to(const std::string& host, int port, std::string& error) {
    if (!winsock_ready()) {
        error = "Winsock did not start";
        return INVALID_SOCKET;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + host;
        return INVALID_SOCKET;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = last_error("socket ");
        return s;
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "connect to " + host + ":" + std::to_string(port) + " " + last_error("");
        closesocket(s);
        return INVALID_SOCKET;
    }
    BOOL one = TRUE;
    // Disables Nagle so small frames and requests go out at once instead of waiting to be merged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

// send may accept only part of the buffer, so this loops until every byte is out; an error or a
// zero return gives false.
bool send_all(SOCKET s, const char* data, std::size_t n) {
    while (n > 0) {
        const int sent = send(s, data, static_cast<int>(n), 0);
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads an answer's head, up to the blank line that ends it (left out), and whatever came after it.
bool read_head(SOCKET s, std::string& head, std::string& rest) {
    std::string got;
    char buf[16384];
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        const int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    rest = got.substr(end + 4);
    got.resize(end);
    head = std::move(got);
    return true;
}

// One generator per process, seeded once, supplies the handshake key bytes and the frame masks.
std::mt19937& random_bits() {
    static std::mt19937 gen(std::random_device{}());
    return gen;
}

}  // namespace

// The lambda runs only on the first call, and its result is cached for the rest of the process, so
// WSAStartup is never repeated.
bool winsock_ready() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

// Each group of three bytes becomes four characters, with '=' for missing bytes: "M" (77) gives v
// with 19 and 16 in its top two sextets, so "TQ==", and the reserve is (1+2)/3*4 = 4.
std::string base64(std::string_view bytes) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < n) v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < n ? abc[v & 63] : '=';
    }
    return out;
}

// Connection: close and a zero Content-Length are sent with every request; only a 2xx status
// counts as success, and on failure error names the method, path and status or the missing answer.
bool http_request(const std::string& host, int port, const std::string& method, const std::string& path,
                  std::string& body, std::string& error) {
    SOCKET s = connect_to(host, port, error);
    if (s == INVALID_SOCKET) return false;
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::string head;
    const bool answered = send_all(s, request.data(), request.size()) && read_head(s, head, body);
    if (answered) {
        // Chromium keeps the connection open whatever the request says: the body ends at its
        // length, and only without one at the connection's end.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The head was lowercased just above so the header name matches in any case; the +17 skips
        // "\r\ncontent-length:" and strtoull skips the spaces before the number.
        const auto at = head.find("\r\ncontent-length:");
        const std::size_t length =
            at == std::string::npos ? std::string::npos : std::strtoull(head.c_str() + at + 17, nullptr, 10);
        char buf[16384];
        int n;
        while (body.size() < length && (n = recv(s, buf, sizeof buf, 0)) > 0) body.append(buf, static_cast<std::size_t>(n));
    }
    closesocket(s);
    if (!answered) {
        error = method + " " + path + ": no answer";
        return false;
    }
    const auto sp = head.find(' ');
    // The status is the number after the first space: "http/1.1 204 no content" gives 204, and a
    // head with no space gives 0, which fails the check.
    const int status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
    if (status < 200 || status > 299) {
        error = method + " " + path + ": status " + std::to_string(status) + " " + body;
        return false;
    }
    return true;
}

WebSocket::~WebSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

// The key is 16 random bytes in base64, 24 characters; only the 101 status line is checked, and
// bytes past the head go to buffered_ for receive.
bool WebSocket::connect(const std::string& host, int port, const std::string& path, std::string& error) {
    socket_ = connect_to(host, port, error);
    if (socket_ == INVALID_SOCKET) return false;
    unsigned char key[16];
    for (auto& b : key) b = static_cast<unsigned char>(random_bits()());
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                                base64(std::string_view(reinterpret_cast<const char*>(key), sizeof key)) +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(socket_, request.data(), request.size())) {
        error = last_error("send ");
        return false;
    }
    std::string head;
    if (!read_head(socket_, head, buffered_)) {
        error = "the WebSocket handshake ended early";
        return false;
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        error = "the WebSocket handshake was refused: " + head.substr(0, head.find("\r\n"));
        return false;
    }
    return true;
}

// Lengths under 126 fit the second byte; up to 65535 use marker 126 and two big-endian bytes, so
// 300 gives FE 01 2C; larger use 127 and eight bytes. The 0x80 in that byte marks the payload as
// masked.
bool WebSocket::send_frame(unsigned char opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((n >> 8) & 0xFF);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int k = 7; k >= 0; --k) frame += static_cast<char>((static_cast<unsigned long long>(n) >> (8 * k)) & 0xFF);
    }
    // The socket check, mask and send all happen under the lock so concurrent senders cannot
    // interleave frames or race close.
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (socket_ == INVALID_SOCKET) return false;
    unsigned char mask[4];
    for (auto& b : mask) b = static_cast<unsigned char>(random_bits()());
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const std::size_t start = frame.size();
    frame += payload;
    // Each payload byte is XORed with the mask byte at its position modulo 4; receive undoes
    // masking the same way.
    for (std::size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    return send_all(socket_, frame.data(), frame.size());
}

bool WebSocket::send_text(const std::string& text) { return send_frame(0x1, text); }

// Serves bytes from buffered_ first, then refills it with recv, so leftover handshake bytes are
// used before the socket is read again; false if the connection ends before n bytes arrive.
bool WebSocket::read_exact(char* out, std::size_t n) {
    while (n > 0) {
        if (!buffered_.empty()) {
            const std::size_t k = std::min(n, buffered_.size());
            std::memcpy(out, buffered_.data(), k);
            buffered_.erase(0, k);
            out += k;
            n -= k;
            continue;
        }
        char buf[65536];
        const int got = recv(socket_, buf, sizeof buf, 0);
        if (got <= 0) return false;
        buffered_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

// Control frames may arrive between fragments: a ping is answered with a pong carrying its
// payload, pongs are skipped, and a close frame ends the stream with false.
bool WebSocket::receive(std::string& message) {
    message.clear();
    while (true) {
        unsigned char head[2];
        if (!read_exact(reinterpret_cast<char*>(head), 2)) return false;
        const unsigned char opcode = head[0] & 0x0F;
        const bool fin = (head[0] & 0x80) != 0;
        unsigned long long n = head[1] & 0x7F;
        if (n == 126 || n == 127) {
            unsigned char ext[8];
            const std::size_t k = n == 126 ? 2 : 8;
            if (!read_exact(reinterpret_cast<char*>(ext), k)) return false;
            n = 0;
            // The extended length is big-endian: bytes 01 00 after marker 126 give 256.
            for (std::size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
        }
        unsigned char mask[4] = {0, 0, 0, 0};
        const bool masked = (head[1] & 0x80) != 0;
        if (masked && !read_exact(reinterpret_cast<char*>(mask), 4)) return false;
        std::string payload(static_cast<std::size_t>(n), '\0');
        if (n > 0 && !read_exact(payload.data(), payload.size())) return false;
        if (masked)
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        if (opcode == 0x8) return false;  // close
        if (opcode == 0x9) {              // ping
            send_frame(0xA, payload);
            continue;
        }
        if (opcode == 0xA) continue;  // pong
        // Continuation payloads are appended until a frame with the FIN bit set completes the
        // message.
        message += payload;
        if (fin) return true;
    }
}

void WebSocket::close() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    // shutdown rather than closing the handle wakes a thread blocked in recv, and the socket
    // itself is released by the destructor.
    if (socket_ != INVALID_SOCKET) shutdown(socket_, SD_BOTH);
}

}  // namespace standin
