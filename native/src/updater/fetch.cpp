/*
 * Fetches the build manifest over HTTP and parses it, retrying only failures whose error chain
 * text is_retryable accepts. fetch_manifest_from builds one client with the manifest timeouts and
 * reuses it for every attempt. Each fetch_attempt sends one GET, refuses 4xx and 5xx statuses,
 * reads the body up to MANIFEST_BODY_LIMIT and hands it to manifest_from_body. The wait before
 * attempt n is (n - 1) times the base delay, so it grows by one step per attempt.
 */
#include "updater/fetch.hpp"

#include <vector>

#include "http/http.hpp"
#include "manifest/urls.hpp"
#include "updater/manifest_body.hpp"
#include "updater/net_errors.hpp"
#include "updater/timeouts.hpp"

namespace dovra::updater {

namespace http = platform::http;
namespace rt = platform::runtime;

namespace {

// `attempt` counts attempts started so far. With the defaults, the waits are 1 s before the second
// attempt and 2 s before the third.
struct RetryPolicy {
    std::chrono::seconds base_delay = MANIFEST_RETRY_BASE_DELAY;
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = MANIFEST_FETCH_ATTEMPTS;
};

rt::Task<Res<manifest::Manifest>> fetch_attempt(http::HttpClient& client, const std::string& url) {
    // The network waits hold no thread: the client runs on the task's own event loop.
    auto request = http::http_get(client, url);
    auto sent = co_await http::http_send(std::move(request));
    if (!sent) co_return fail(net_tag(std::move(sent).error()).with_context(std::string(CTX_MANIFEST_FETCH)));
    http::Response response = std::move(sent).value();

    const int status = response.status();
    // A 5xx gets its own message naming the status and its reason phrase, before the generic
    // status check can see it.
    if (status >= 500 && status <= 599) {
        co_return fail(error_msg("manifest fetch: upstream server error " + std::to_string(status) + " " +
                                 std::string(http::status_reason(status))));
    }
    // Only 4xx is left to refuse here; any other status (below 400, or 600 and above) goes on to the body.
    auto checked = http::response_error_for_status(std::move(response));
    if (!checked) co_return fail(ContextError(std::move(checked).error()));
    response = std::move(checked).value();

    std::vector<std::byte> body;
    // An announced length over the limit fails before any body is read. The reserve happens only
    // when the length is within the limit, but the loop still enforces the limit, because the body
    // may not match its announced length.
    if (auto announced = http::response_content_length(response)) {
        if (*announced > MANIFEST_BODY_LIMIT) co_return fail(manifest_body_too_large());
        body.reserve(*announced);
    }
    for (;;) {
        auto next = co_await http::response_body_next_chunk(response);
        if (!next) co_return fail(net_tag(std::move(next).error()).with_context(std::string(CTX_PARSE_MANIFEST)));
        if (!*next) break;
        const auto bytes = (*next)->bytes();
        // The check comes before the insert, so the buffer never grows past the limit.
        if (body.size() + bytes.size() > MANIFEST_BODY_LIMIT) co_return fail(manifest_body_too_large());
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    co_return manifest_from_body(body);
}

}  // namespace

rt::Task<Res<manifest::Manifest>> fetch_manifest() { return fetch_manifest_from(std::string(manifest::MANIFEST_URL)); }

rt::Task<Res<manifest::Manifest>> fetch_manifest_from(std::string url) {
    auto client = build_http_client(MANIFEST_CONNECT_TIMEOUT, MANIFEST_READ_TIMEOUT);
    if (!client) co_return fail(ContextError(std::move(client).error()));

    RetryPolicy policy;
    // Holds the latest retryable failure, which is what is returned once the attempts run out.
    std::optional<ContextError> kept;  // the last retryable failure
    for (;;) {
        ++policy.attempt;
        if (policy.attempt > 1) co_await rt::sleep((policy.attempt - 1) * policy.base_delay);
        auto result = co_await fetch_attempt(*client, url);
        if (result) co_return result;
        // A failure that another try cannot cure is returned at once and is not kept.
        if (!is_retryable(chain_text(result.error()))) co_return result;
        kept.emplace(std::move(result).error());
        if (policy.attempt >= policy.max_attempts) co_return fail(std::move(*kept));
    }
}

}  // namespace dovra::updater
