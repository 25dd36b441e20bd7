// HTTP client over libcurl's multi interface, driven by the calling thread: http_send and
// response_body_next_chunk run curl until the head, or the next bytes, have arrived. The read
// timeout is kept here (curl only knows an overall limit), measured from the last byte received or
// the start of the wait, whichever is later. A transfer pauses when its buffer holds a chunk, so a
// fast server cannot make the client hold more than about one chunk per response.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <poll.h>

#include "error/ascii.hpp"
#include "error/panic.hpp"
#include "http/http.hpp"
#include "http/http_errors.hpp"

namespace dovra::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// curl reads the socket in pieces of this size; a chunk is handed out once it holds this much.
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr std::size_t kChunkBytes = 1024 * 1024;
constexpr int kMaxRedirects = 10;
// A redirect's own body is read and dropped to keep the connection, up to this size.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
// Longest single wait when no read deadline applies (curl wakes earlier for its own timers).
constexpr int kIdleWaitMs = 1000;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) panic("libcurl could not be initialised");
    });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) { return ascii_equal_ignoring_case(a, b); }

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpClient::State {
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    HttpClientConfig config;
    // The socket of the connection the last finished transfer left for reuse.
    curl_socket_t idle_socket = CURL_SOCKET_BAD;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (multi) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
    }
};

// One request on the wire: its easy handle, what curl has delivered of the head and body, and how
// the transfer ended. Lives at a fixed address: curl's callbacks point at it.
struct Response::Stream {
    std::shared_ptr<HttpClient::State> client;
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    std::string url;
    std::string request_body;  // curl reads a POST body from here while the transfer runs
    char errbuf[CURL_ERROR_SIZE] = {};
    bool attached = false;

    bool connected = false;  // a connection was established (or reused) for this request
    Clock::time_point last_activity = Clock::now();

    int status = 0;
    bool head_done = false;
    HeaderList headers;

    std::vector<std::byte> buffer;
    std::size_t reserve_hint = 64 * 1024;
    bool paused = false;
    bool discard = false;
    std::size_t discarded = 0;

    bool done = false;
    CURLcode result = CURLE_OK;
    bool ended = false;                 // the caller has been told the body ended
    std::optional<HttpError> failure;   // repeated to a caller who reads on after an error

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        detach();
        if (easy) curl_easy_cleanup(easy);
        if (request_headers) curl_slist_free_all(request_headers);
    }

    // Leaves the multi handle; an unfinished transfer's connection is closed by curl.
    void detach() {
        if (attached) {
            curl_multi_remove_handle(client->multi, easy);
            attached = false;
        }
    }
};

namespace {

using Stream = Response::Stream;

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Stream*>(user);
    const size_t n = size * count;
    s->last_activity = Clock::now();
    std::string_view line(data, n);
    if (starts_with_ignoring_case(line, "HTTP/")) {
        // A new head begins (after a 1xx, or the first one).
        s->headers.clear();
        s->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int code = 0;
            std::size_t i = sp + 1;
            for (int digits = 0; digits < 3 && i < line.size() && ascii_is_digit(line[i]);
                 ++digits, ++i) {
                code = code * 10 + (line[i] - '0');
            }
            s->status = code;
        }
    } else if (trim(line).empty()) {
        if (s->status >= 200) s->head_done = true;
    } else if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded continuation line.
        if (!s->headers.empty()) {
            s->headers.back().second += ' ';
            s->headers.back().second += trim(line);
        }
    } else {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            s->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Stream*>(user);
    const size_t n = size * count;
    s->last_activity = Clock::now();
    if (s->discard) {
        s->discarded += n;
        return s->discarded > kRedirectBodyLimit ? 0 : n;  // 0 ends the transfer
    }
    if (s->buffer.size() >= kChunkBytes) {
        s->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and delivers them again on resume
    }
    if (s->buffer.capacity() == 0) s->buffer.reserve(s->reserve_hint);
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    s->buffer.insert(s->buffer.end(), bytes, bytes + n);
    return n;
}

int on_prereq(void* user, char*, char*, int, int) {
    auto* s = static_cast<Stream*>(user);
    s->connected = true;
    s->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// One round of curl's work for every transfer of the client; marks the ones that finished.
CURLMcode perform(HttpClient::State& client) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(client.multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(client.multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        char* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        auto* s = reinterpret_cast<Stream*>(priv);
        s->done = true;
        s->result = msg->data.result;
        if (s->result == CURLE_OK) {
            curl_socket_t sock = CURL_SOCKET_BAD;
            if (curl_easy_getinfo(s->easy, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK) client.idle_socket = sock;
        }
        s->detach();
    }
    return mc;
}

enum class WaitResult { ready, timed_out, failed };

// Waits for socket activity or curl's next timer, at most until the read deadline.
WaitResult wait(Stream& s) {
    int timeout_ms = kIdleWaitMs;
    const auto& read_timeout = s.client->config.read_timeout;
    if (s.connected && read_timeout) {
        const auto deadline = s.last_activity + *read_timeout;
        const auto now = Clock::now();
        if (now >= deadline) return WaitResult::timed_out;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 1, kIdleWaitMs));
    }
    if (curl_multi_poll(s.client->multi, nullptr, 0, timeout_ms, nullptr) != CURLM_OK) return WaitResult::failed;
    return WaitResult::ready;
}

std::string curl_text(CURLcode code) { return curl_easy_strerror(code); }

// The OS error under a failed transfer. curl's text names the condition of the call that failed;
// CURLINFO_OS_ERRNO can be left over from a later call (a reset TLS handshake reports EPIPE there),
// so the text wins where it names one.
std::optional<int> os_errno(const Stream& s) {
    std::string_view text(s.errbuf);
    if (text.find("Connection reset by peer") != std::string_view::npos) return ECONNRESET;
    if (text.find("Connection refused") != std::string_view::npos) return ECONNREFUSED;
    if (text.find("Broken pipe") != std::string_view::npos) return EPIPE;
    long e = 0;
    curl_easy_getinfo(s.easy, CURLINFO_OS_ERRNO, &e);
    if (e != 0) return static_cast<int>(e);
    return std::nullopt;
}

void add_detail(std::vector<ErrorSource>& sources, const Stream& s, CURLcode code) {
    std::string detail = s.errbuf[0] ? std::string(s.errbuf) : curl_text(code);
    sources.push_back(ErrorSource::of_text(std::move(detail)));
}

bool is_tls_code(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_PEER_FAILED_VERIFICATION:
            return true;
        default:
            return false;
    }
}

// What a failed transfer tells about the failure, before the message that says in which phase.
errors::Cause classify(const Stream& s, CURLcode code) {
    using errors::Cause;
    const bool connecting = !s.connected;
    Cause c;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        c.kind = HttpErrorKind::timeout;
        c.timeout = true;
        c.connect = connecting;
        if (connecting) c.sources.push_back(ErrorSource::of_text(std::string(errors::kConnectLayer)));
        c.sources.push_back(ErrorSource::of_io(errors::timed_out()));
        return c;
    }
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
        c.kind = HttpErrorKind::connect;
        c.connect = true;
        c.sources.push_back(ErrorSource::of_text(std::string(errors::kConnectLayer)));
        c.sources.push_back(ErrorSource::of_text(std::string(errors::kDnsLayer)));
        add_detail(c.sources, s, code);
        return c;
    }
    if (code == CURLE_COULDNT_CONNECT) {
        c.kind = HttpErrorKind::connect;
        c.connect = true;
        c.sources.push_back(ErrorSource::of_text(std::string(errors::kConnectLayer)));
        if (auto e = os_errno(s)) {
            c.sources.push_back(ErrorSource::of_io(IoError::from_os(*e)));
        } else {
            add_detail(c.sources, s, code);
        }
        return c;
    }
    if (is_tls_code(code)) {
        c.kind = connecting ? HttpErrorKind::connect : HttpErrorKind::request;
        c.connect = connecting;
        if (connecting) c.sources.push_back(ErrorSource::of_text(std::string(errors::kConnectLayer)));
        c.sources.push_back(ErrorSource::of_text(std::string(
            code == CURLE_PEER_FAILED_VERIFICATION ? errors::kPeerCertificateLayer : errors::kTlsHandshakeLayer)));
        // curl's text says what the TLS layer found; an OS error says it better when there is one.
        if (auto e = os_errno(s)) {
            c.sources.push_back(ErrorSource::of_io(IoError::from_os(*e)));
        } else {
            add_detail(c.sources, s, code);
        }
        return c;
    }
    if (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) {
        c.kind = connecting ? HttpErrorKind::connect : HttpErrorKind::request;
        c.connect = connecting;
        if (connecting) c.sources.push_back(ErrorSource::of_text(std::string(errors::kConnectLayer)));
        if (auto e = os_errno(s)) {
            c.sources.push_back(ErrorSource::of_text(std::string(errors::kConnectionLayer)));
            c.sources.push_back(ErrorSource::of_io(IoError::from_os(*e)));
        } else {
            add_detail(c.sources, s, code);
        }
        return c;
    }
    c.kind = HttpErrorKind::request;
    c.sources.push_back(ErrorSource::of_text(curl_text(code)));
    if (s.errbuf[0] && curl_text(code) != s.errbuf) c.sources.push_back(ErrorSource::of_text(s.errbuf));
    return c;
}

// A transfer that ended before its final head did.
HttpError head_failure(const Stream& s) {
    const CURLcode code = s.result;
    if (s.connected && (code == CURLE_OK || code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE)) {
        return errors::closed_before_head(s.url);
    }
    if (code == CURLE_OK) return errors::closed_before_head(s.url);
    return errors::send_error(s.url, classify(s, code));
}

// A transfer that ended with an error after its head.
HttpError body_failure(const Stream& s) {
    const CURLcode code = s.result;
    if (code == CURLE_PARTIAL_FILE) return errors::body_cut_short(s.url);
    if (code == CURLE_OPERATION_TIMEDOUT) return errors::body_timeout(s.url);
    if (code == CURLE_BAD_CONTENT_ENCODING) {
        std::vector<ErrorSource> src;
        add_detail(src, s, code);
        return errors::decode_error(s.url, std::move(src));
    }
    if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) {
        if (auto e = os_errno(s)) {
            return errors::body_error(s.url, errors::Cause{HttpErrorKind::body, {ErrorSource::of_io(IoError::from_os(*e))}});
        }
        // Without an OS error curl failed on the body's framing (chunked encoding).
        std::vector<ErrorSource> src;
        add_detail(src, s, code);
        return errors::decode_error(s.url, std::move(src));
    }
    auto cause = classify(s, code);
    cause.kind = HttpErrorKind::body;
    cause.connect = false;
    return errors::body_error(s.url, std::move(cause));
}

HttpError multi_failure(const std::string& url, CURLMcode mc) {
    return errors::send_error(url, errors::Cause{HttpErrorKind::request, {ErrorSource::of_text(curl_multi_strerror(mc))}});
}

bool valid_header_part(std::string_view s, bool is_name) {
    if (is_name && s.empty()) return false;
    for (char ch : s) {
        if (ch == '\r' || ch == '\n' || ch == '\0') return false;
        if (is_name && (ch == ':' || ch == ' ' || ch == '\t')) return false;
    }
    return true;
}

std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    for (auto& ch : scheme) ch = ascii_lower(ch);
    return scheme;
}

// The absolute URL `reference` stands for when found in a response from `base` (as a Location
// header is read); `base` alone when reference is empty. None when it cannot be resolved.
std::optional<std::string> resolve_url(const std::string& base, std::string_view reference) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        (reference.empty() || curl_url_set(u, CURLUPART_URL, std::string(reference).c_str(), 0) == CURLUE_OK)) {
        char* text = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
            out = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(u);
    return out;
}

// Checks that the URL is an absolute http or https URL before any traffic.
std::optional<HttpError> check_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return errors::builder_error(url, {ErrorSource::of_text(std::string(errors::kOutOfMemory))});
    std::optional<HttpError> err;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        err = errors::builder_error(url, {ErrorSource::of_text(curl_url_strerror(rc))});
    } else {
        auto scheme = scheme_of(url);
        if (scheme != "http" && scheme != "https") {
            err = errors::builder_error(url, {ErrorSource::of_text(std::string(errors::kSchemeNotHttp))});
        }
    }
    curl_url_cleanup(u);
    return err;
}

// curl reads no further than a body's announced length and keeps the connection; bytes a server
// sent beyond it (or its close) would then be read as the start of the next response. A connection
// with anything readable while idle is therefore not reused.
bool idle_connection_is_unusable(HttpClient::State& client) {
    if (client.idle_socket == CURL_SOCKET_BAD) return false;
    pollfd p{client.idle_socket, POLLIN, 0};
    const bool readable = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    client.idle_socket = CURL_SOCKET_BAD;
    return readable;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equal_ignoring_case(h.first, name); });
}

// Sets up one transfer of url (a GET, or a POST of `body`) with the caller's headers and adds it to
// the client.
Result<std::unique_ptr<Stream>, HttpError> start(const std::shared_ptr<HttpClient::State>& client, const std::string& url,
                                                 const HeaderList& headers, HttpMethod method, const std::string& body) {
    auto s = std::make_unique<Stream>();
    s->client = client;
    s->url = url;
    s->easy = curl_easy_init();
    if (!s->easy) return fail(errors::builder_error(url, {ErrorSource::of_text(std::string(errors::kBackendSetup))}));
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (method == HttpMethod::post) {
        // "Name:" removes a header curl would add of its own: the form Content-Type, and the
        // 100-continue wait that servers not answering it turn into a one-second stall.
        if (!has_header(headers, "Content-Type")) lines.emplace_back("Content-Type:");
        if (!has_header(headers, "Expect")) lines.emplace_back("Expect:");
    }
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(s->request_headers, line.c_str());
        if (!next) return fail(errors::builder_error(url, {ErrorSource::of_text(std::string(errors::kOutOfMemory))}));
        s->request_headers = next;
    }
    CURL* h = s->easy;
    const auto& cfg = client->config;
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_PRIVATE, s.get()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s->errbuf) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SHARE, client->share) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, s.get()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, s.get()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_PREREQDATA, s.get()) == CURLE_OK;
    if (s->request_headers) ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, s->request_headers) == CURLE_OK;
    if (method == HttpMethod::post) {
        s->request_body = body;
        ok = ok && curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->request_body.size())) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDS, s->request_body.data()) == CURLE_OK;
    }
    // The unusable connection stays cached until this transfer's connection replaces it.
    if (idle_connection_is_unusable(*client)) ok = ok && curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
    if (cfg.connect_timeout) {
        // 0 would mean curl's default, not "no time at all".
        long ms = std::max<long>(1, static_cast<long>(std::min<Duration::rep>(cfg.connect_timeout->count(), LONG_MAX)));
        ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms) == CURLE_OK;
    }
    if (!ok) return fail(errors::builder_error(url, {ErrorSource::of_text(std::string(errors::kBackendSetup))}));
    s->last_activity = Clock::now();
    CURLMcode mc = curl_multi_add_handle(client->multi, h);
    if (mc != CURLM_OK) return fail(multi_failure(url, mc));
    s->attached = true;
    return s;
}

// Runs the transfer until its final head arrived, it ended, or the read timeout expired.
std::optional<HttpError> await_head(Stream& s) {
    for (;;) {
        CURLMcode mc = perform(*s.client);
        if (mc != CURLM_OK) {
            s.detach();
            return multi_failure(s.url, mc);
        }
        if (s.head_done) return std::nullopt;
        if (s.done) return head_failure(s);
        switch (wait(s)) {
            case WaitResult::ready: break;
            case WaitResult::timed_out:
                s.detach();
                return errors::head_timeout(s.url);
            case WaitResult::failed:
                s.detach();
                return multi_failure(s.url, CURLM_INTERNAL_ERROR);
        }
    }
}

// Reads and drops a redirect's body so its connection can serve the next hop; a large or slow
// body is cut off instead (the connection then closes).
void drain(Stream& s) {
    s.discard = true;
    s.buffer.clear();
    while (!s.done) {
        if (perform(*s.client) != CURLM_OK) return;
        if (s.done) return;
        if (wait(s) != WaitResult::ready) return;
    }
}

std::string info_string(CURL* h, CURLINFO what) {
    char* p = nullptr;
    if (curl_easy_getinfo(h, what, &p) != CURLE_OK || !p) return {};
    return p;
}

// Headers that must not follow a redirect to another origin.
bool is_credential_header(std::string_view name) {
    return equal_ignoring_case(name, "authorization") || equal_ignoring_case(name, "cookie") ||
           equal_ignoring_case(name, "proxy-authorization");
}

std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    auto host_end = url.find_first_of("/?#", scheme_end + 3);
    std::string origin = url.substr(0, host_end);
    for (auto& ch : origin) ch = ascii_lower(ch);
    return origin;
}

}  // namespace

Response::Response(int status, std::string url, HeaderList headers, std::optional<std::uint64_t> content_length,
                   std::unique_ptr<Stream> stream)
    : status_(status),
      url_(std::move(url)),
      headers_(std::move(headers)),
      content_length_(content_length),
      stream_(std::move(stream)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

Result<HttpClient, HttpError> http_client_build(HttpClientBuilder builder) {
    global_init_once();
    auto state = std::make_shared<HttpClient::State>();
    state->config = builder.config();
    state->multi = curl_multi_init();
    state->share = curl_share_init();
    if (!state->multi || !state->share) {
        return fail(errors::builder_error({}, {ErrorSource::of_text(std::string(errors::kBackendSetup))}));
    }
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Keep one idle connection: every request of a client goes to the same server in turn.
    curl_multi_setopt(state->multi, CURLMOPT_MAXCONNECTS, 1L);
    return HttpClient(std::move(state));
}

Result<Response, HttpError> http_send(HttpRequest request) {
    const auto& client = request.client().state();
    if (!client) panic("HTTP client used after it was moved from");
    for (const auto& [name, value] : request.headers()) {
        if (!valid_header_part(name, true) || !valid_header_part(value, false)) {
            return fail(errors::builder_error(request.url(), {ErrorSource::of_text(std::string(errors::kInvalidHeader) + " " + name)}));
        }
    }
    if (auto bad = check_url(request.url())) return fail(std::move(*bad));

    std::string url = request.url();
    HeaderList headers = request.headers();
    HttpMethod method = request.method();
    std::string body = request.body();
    std::vector<std::string> visited{resolve_url(url, {}).value_or(url)};
    for (int redirects = 0;; ++redirects) {
        auto started = start(client, url, headers, method, body);
        if (!started.ok()) return fail(std::move(started).error());
        std::unique_ptr<Stream> s = std::move(started).value();
        if (auto err = await_head(*s)) return fail(std::move(*err));

        std::string next;
        if (is_redirect_status(s->status)) {
            for (const auto& [name, value] : s->headers) {
                if (equal_ignoring_case(name, "location")) {
                    next = resolve_url(url, value).value_or(std::string());
                    break;
                }
            }
        }
        if (next.empty()) {  // no redirect, or one without a usable Location: the response as it is
            curl_off_t length = -1;
            curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            std::optional<std::uint64_t> content_length;
            if (length >= 0) content_length = static_cast<std::uint64_t>(length);
            s->reserve_hint = content_length ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                   *content_length, kChunkBytes + kReceiveBufferBytes))
                                             : s->reserve_hint;
            std::string final_url = info_string(s->easy, CURLINFO_EFFECTIVE_URL);
            if (final_url.empty()) final_url = url;
            const int status = s->status;
            HeaderList response_headers = std::move(s->headers);
            return Response(status, std::move(final_url), std::move(response_headers), content_length, std::move(s));
        }

        const std::string next_scheme = scheme_of(next);
        if (next_scheme != "http" && next_scheme != "https") return fail(errors::redirect_error(url, errors::kRedirectScheme));
        if (scheme_of(url) == "https" && next_scheme == "http") return fail(errors::redirect_error(url, errors::kRedirectToHttp));
        if (std::find(visited.begin(), visited.end(), next) != visited.end()) {
            return fail(errors::redirect_error(url, errors::kRedirectLoop));
        }
        if (redirects == kMaxRedirects) return fail(errors::redirect_error(url, errors::kTooManyRedirects));
        // As browsers do: 307 and 308 repeat the request, the others turn a POST into a GET.
        if (method == HttpMethod::post && s->status != 307 && s->status != 308) {
            method = HttpMethod::get;
            body.clear();
            std::erase_if(headers, [](const auto& h) { return equal_ignoring_case(h.first, "content-type"); });
        }
        drain(*s);
        s.reset();
        if (origin_of(next) != origin_of(url)) {
            std::erase_if(headers, [](const auto& h) { return is_credential_header(h.first); });
        }
        visited.push_back(next);
        url = std::move(next);
    }
}

Result<std::optional<Chunk>, HttpError> response_body_next_chunk(Response& response) {
    Stream* s = response.stream();
    if (!s) return std::optional<Chunk>();
    if (s->failure) return fail(*s->failure);
    if (s->ended) return std::optional<Chunk>();

    auto take = [&]() -> Result<std::optional<Chunk>, HttpError> {
        Chunk c(std::move(s->buffer));
        s->buffer = {};
        return std::optional<Chunk>(std::move(c));
    };
    auto failed = [&](HttpError e) -> Result<std::optional<Chunk>, HttpError> {
        s->detach();
        s->failure = e;
        return fail(std::move(e));
    };

    if (s->paused && !s->done) {
        // Resuming may hand curl's held bytes straight to the write callback.
        s->paused = false;
        if (curl_easy_pause(s->easy, CURLPAUSE_CONT) != CURLE_OK) {
            return failed(errors::body_error(s->url, errors::Cause{HttpErrorKind::body, {ErrorSource::of_text(std::string(errors::kResumeFailed))}}));
        }
    }
    // The wait for these bytes starts now, whatever the caller did since the last ones.
    s->last_activity = Clock::now();
    for (;;) {
        const std::size_t before = s->buffer.size();
        if (!s->done) {
            CURLMcode mc = perform(*s->client);
            if (mc != CURLM_OK) return failed(multi_failure(s->url, mc));
        }
        if (s->buffer.size() >= kChunkBytes || s->paused) return take();
        if (s->done) {
            if (!s->buffer.empty()) return take();
            if (s->result != CURLE_OK) return failed(body_failure(*s));
            s->ended = true;
            return std::optional<Chunk>();
        }
        if (s->buffer.size() > before) continue;  // more may be waiting in the socket
        if (!s->buffer.empty()) return take();
        switch (wait(*s)) {
            case WaitResult::ready: break;
            case WaitResult::timed_out: return failed(errors::body_timeout(s->url));
            case WaitResult::failed: return failed(multi_failure(s->url, CURLM_INTERNAL_ERROR));
        }
    }
}

}  // namespace dovra::platform::http
