#pragma once
// The HTTP client the update engine downloads with: HTTP/1.1, one connection reused for every
// request of a client, a connect timeout and a read timeout (for the response head and for every
// wait for body bytes, with no overall limit), redirects followed, bodies streamed in bounded
// chunks. One backend per system implements the calls marked "backend"; the rest is shared.
//
// Two ways to use a client, fixed by its first request:
// - from tasks: http_send and response_body_next_chunk are awaited; the client is then driven by
//   the event loop of the runtime whose task made that first request, so its network waits hold no
//   thread, and its time limits are that runtime's timers;
// - from a plain thread (the self-updater, the error tracker's sender, a tool): the *_blocking
//   calls, which drive the client's own event loop on the calling thread until the head, or the
//   next bytes, arrived. They need no runtime, so they cannot wait on a busy one.
//
// A client and its responses are used by one task or thread at a time, but may move between
// threads. Dropping a response before its body ended may close the client's connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "runtime/runtime.hpp"

namespace dovra::platform::http {

using Duration = std::chrono::milliseconds;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpClientConfig {
    std::optional<Duration> connect_timeout;  // none: the backend's default
    std::optional<Duration> read_timeout;     // none: wait as long as the server takes
};

class HttpClientBuilder {
public:
    HttpClientBuilder& connect_timeout(Duration d) {
        config_.connect_timeout = d;
        return *this;
    }
    HttpClientBuilder& read_timeout(Duration d) {
        config_.read_timeout = d;
        return *this;
    }
    const HttpClientConfig& config() const { return config_; }

private:
    HttpClientConfig config_;
};

HttpClientBuilder http_client_builder();

class HttpClient {
public:
    struct State;  // backend
    explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
    HttpClient(HttpClient&&) noexcept = default;
    HttpClient& operator=(HttpClient&&) noexcept = default;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient() = default;

    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// Backend. Fails with kind builder when the backend cannot be set up.
Result<HttpClient, HttpError> http_client_build(HttpClientBuilder builder);

enum class HttpMethod { get, post };

// A request being put together; sent by http_send. A GET has no body; a POST sends its body with a
// Content-Length (never "Expect: 100-continue", and no Content-Type unless the caller sets one).
class HttpRequest {
public:
    HttpRequest(HttpClient& client, std::string url) : client_(&client), url_(std::move(url)) {}
    HttpRequest(HttpClient& client, std::string url, HttpMethod method, std::string body)
        : client_(&client), url_(std::move(url)), method_(method), body_(std::move(body)) {}

    HttpRequest& header(std::string name, std::string value) & {
        headers_.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    HttpRequest&& header(std::string name, std::string value) && {
        headers_.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }

    HttpClient& client() const { return *client_; }
    const std::string& url() const { return url_; }
    const HeaderList& headers() const { return headers_; }
    HttpMethod method() const { return method_; }
    const std::string& body() const { return body_; }

private:
    HttpClient* client_;
    std::string url_;
    HeaderList headers_;
    HttpMethod method_ = HttpMethod::get;
    std::string body_;
};

HttpRequest http_get(HttpClient& client, std::string url);
// A redirect of a POST by 301, 302 or 303 is followed with a GET without the body (and without the
// caller's Content-Type); by 307 or 308 with the same POST.
HttpRequest http_post(HttpClient& client, std::string url, std::string body);

// Some bytes of a response body. Owns its buffer, so it stays valid after further reads.
class Chunk {
public:
    Chunk() = default;
    explicit Chunk(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}

    std::span<const std::byte> bytes() const { return bytes_; }
    const std::byte* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::vector<std::byte> take() && { return std::move(bytes_); }

private:
    std::vector<std::byte> bytes_;
};

// The standard reason phrase of a status code, "<unknown status code>" for a code without one.
std::string_view status_reason(int status);

class Response {
public:
    struct Stream;  // backend: the body still to be read

    Response(int status, std::string url, HeaderList headers, std::optional<std::uint64_t> content_length,
             std::unique_ptr<Stream> stream);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response();

    int status() const { return status_; }
    std::string_view reason() const { return status_reason(status_); }
    // The URL that answered, after redirects.
    const std::string& url() const { return url_; }
    // The first header of that name (names compare without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
    const HeaderList& headers() const { return headers_; }
    std::optional<std::uint64_t> content_length() const { return content_length_; }

    Stream* stream() { return stream_.get(); }

private:
    int status_;
    std::string url_;
    HeaderList headers_;
    std::optional<std::uint64_t> content_length_;
    std::unique_ptr<Stream> stream_;
};

// Backend. Completes once the head of the final response has arrived (status and headers), after
// following at most 10 redirects (never from https to http). The body is read afterwards.
runtime::Task<Result<Response, HttpError>> http_send(HttpRequest request);
// Backend. The same from a thread outside any runtime's workers.
Result<Response, HttpError> http_send_blocking(HttpRequest request);

// The body length the response announced, if it announced one.
std::optional<std::uint64_t> response_content_length(const Response& response);

// A 4xx or 5xx status becomes an error of kind status; any other response is handed back.
Result<Response, HttpError> response_error_for_status(Response&& response);

// Backend. The next bytes of the body, nullopt at its end: whatever arrived since the last call
// (at most about a megabyte), or, when nothing did, the next bytes to arrive. The transfer is held
// back while the caller does not read, so a fast server never makes the client buffer more than
// about a chunk.
runtime::Task<Result<std::optional<Chunk>, HttpError>> response_body_next_chunk(Response& response);
Result<std::optional<Chunk>, HttpError> response_body_next_chunk_blocking(Response& response);
// Gives a chunk's storage back to the response for its next bytes, so that a long body does not
// cost a fresh buffer per chunk. Optional; any thread may call it while the response lives.
void response_body_give_back(Response& response, Chunk&& chunk);

// The whole body.
runtime::Task<Result<std::vector<std::byte>, HttpError>> response_body(Response&& response);
Result<std::vector<std::byte>, HttpError> response_body_blocking(Response&& response);

}  // namespace dovra::platform::http
