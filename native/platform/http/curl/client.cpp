// HTTP client over libcurl's multi-socket interface, driven by an Asio event loop: curl's sockets
// are watched on the loop (CURLMOPT_SOCKETFUNCTION) and its timers are the loop's timers
// (CURLMOPT_TIMERFUNCTION); every readiness and expiry runs curl_multi_socket_action. A request's
// head and body bytes complete the awaiting task from there, so no thread waits for the network.
// Tasks drive the loop of their runtime; the blocking calls run a client-owned loop on the calling
// thread.
//
// The read timeout is kept here (curl only knows an overall limit), measured from the last byte
// received or the start of the wait, whichever is later, on a timer of the loop. A transfer pauses
// when its buffer holds a chunk, so a fast server cannot make the client hold more than about one
// chunk per response. All curl calls of a client are made under its mutex, from whichever thread
// of the loop runs.
#include <curl/curl.h>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>

#include "error/ascii.hpp"
#include "error/panic.hpp"
#include "http/curl/easy_options.hpp"
#include "http/curl/os_text.hpp"
#include "http/curl/socket_watch.hpp"
#include "http/http.hpp"
#include "http/http_errors.hpp"
#include "http/proxy.hpp"

namespace dovra::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// curl reads the socket in pieces of this size; a chunk is handed out once it holds this much.
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr std::size_t kChunkBytes = 1024 * 1024;
// Reset easy handles a client keeps for its next requests.
constexpr std::size_t kSpareEasyHandles = 4;
// Chunks' storage kept for reuse per transfer.
constexpr std::size_t kSpareChunks = 4;
constexpr int kMaxRedirects = 10;
// A redirect's own body is read and dropped to keep the connection, up to this size.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;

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

struct Transfer;

// What a task waits for on a transfer.
enum class WaitKind { none, head, bytes, end };
enum class WaitResult { ready, timed_out };

// One socket curl asked to watch: what it wants, and which waits are under way.
struct Watch {
    std::unique_ptr<detail::SocketWatch> socket;
    int what = 0;  // CURL_POLL_IN, _OUT or _INOUT
    bool read_pending = false;
    bool write_pending = false;
    std::uint64_t generation = 0;
};

}  // namespace

struct HttpClient::State : std::enable_shared_from_this<HttpClient::State> {
    std::mutex m;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    HttpClientConfig config;
    std::optional<SystemProxyConfig> system_proxy;  // read once, when the client is built
    // The socket of the connection the last finished transfer left for reuse.
    curl_socket_t idle_socket = CURL_SOCKET_BAD;

    // The loop that drives the client, fixed by its first request: a runtime's, or its own
    // (declared before the objects that live on it, so that it is destroyed after them).
    std::unique_ptr<asio::io_context> own_loop;
    std::optional<asio::any_io_executor> ex;
    // curl's one timer. It is moved only to an earlier time: a later deadline waits for the armed
    // one to expire first, so that a request's connect timeout costs no timer change of the loop.
    std::optional<asio::steady_timer> timer;
    std::optional<Clock::time_point> timer_wanted;    // when curl wants to be called, if at all
    std::optional<Clock::time_point> timer_armed_at;  // when the loop's timer expires, if armed
    std::uint64_t timer_generation = 0;               // which call of curl's timer callback is current
    std::map<curl_socket_t, Watch> watches;
    // The connections' sockets, which this client closes for curl: their watches are kept from
    // the first wait to the close, so that a socket is put on the loop once.
    std::set<curl_socket_t> connection_sockets;
    // The error a wait on a socket ended with, for the transfer curl fails over it ("select/poll
    // returned error" says no more).
    std::optional<int> wait_error;
    std::uint64_t watch_generation = 0;
    std::vector<Transfer*> waiting;  // transfers a task waits on
    // Answers for waiting tasks, handed over once the mutex is released (a task resumed at once
    // calls into the client again).
    std::vector<std::move_only_function<void(bool)>> ready;
    // Easy handles of finished transfers, reset, for the next requests: a new handle per request
    // costs more than a reset one.
    std::vector<CURL*> spare_easy;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        for (CURL* easy : spare_easy) curl_easy_cleanup(easy);  // before the share they still name
        // curl drops its sockets (and so their watches) and its timer here.
        if (multi) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
        watches.clear();
        timer.reset();
    }
};

namespace {

using State = HttpClient::State;

// One request on the wire: its easy handle, what curl has delivered of the head and body, how the
// transfer ended, and the task waiting on it. Shared with the loop's handlers, which hold it
// weakly; every field is guarded by the client's mutex.
struct Transfer : std::enable_shared_from_this<Transfer> {
    explicit Transfer(const asio::any_io_executor& ex) : read_timer(ex) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Only a transfer that never reached a response still has its handle here.
    ~Transfer() {
        if (!easy) return;
        std::lock_guard lock(client->m);
        close();
    }

    std::shared_ptr<State> client;
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    std::string url;
    std::string request_body;  // curl reads a POST body from here while the transfer runs
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string tls_note;  // the last informational line that names a system status, where read
    std::optional<int> wait_error;  // the socket error the loop saw when curl failed the transfer
    bool attached = false;

    bool connected = false;  // a connection was established (or reused) for this request
    Clock::time_point last_activity = Clock::now();

    int status = 0;
    bool head_done = false;
    HeaderList headers;

    std::vector<std::byte> buffer;
    std::vector<std::vector<std::byte>> spare;  // chunks' storage given back, for the next bytes
    std::size_t reserve_hint = 64 * 1024;
    std::size_t round_bytes = 0;  // received in the current round of the loop
    bool paused = false;
    bool discard = false;
    std::size_t discarded = 0;

    bool done = false;
    CURLcode result = CURLE_OK;
    std::optional<CURLMcode> multi_error;  // the loop itself failed
    bool ended = false;                    // the caller has been told the body ended
    std::optional<HttpError> failure;      // repeated to a caller who reads on after an error

    WaitKind want = WaitKind::none;
    std::move_only_function<void(WaitResult, bool)> waiter;
    std::uint64_t wait_generation = 0;
    asio::steady_timer read_timer;
    bool read_timer_armed = false;

    // Leaves the multi handle; an unfinished transfer's connection is closed by curl.
    void detach() {
        if (attached) {
            curl_multi_remove_handle(client->multi, easy);
            attached = false;
        }
    }

    // Under the client's mutex: the transfer is done with for good.
    void close() {
        std::erase(client->waiting, this);
        detach();
        if (easy) {
            if (client->spare_easy.size() < kSpareEasyHandles) {
                curl_easy_reset(easy);
                client->spare_easy.push_back(easy);
            } else {
                curl_easy_cleanup(easy);
            }
        }
        easy = nullptr;
        if (request_headers) curl_slist_free_all(request_headers);
        request_headers = nullptr;
        read_timer.cancel();
        waiter = nullptr;
    }
};

}  // namespace

namespace {

// The transfers whose tasks an event loop resumes. A loop destroyed with a task still waiting on
// one (its runtime was shut down under it) destroys that task here, as it does the tasks whose
// handlers it holds itself: the task and its transfer refer to each other and would never go.
class TransferRegistry final : public asio::execution_context::service {
public:
    using key_type = TransferRegistry;
    static asio::execution_context::id id;

    explicit TransferRegistry(asio::execution_context& ctx) : service(ctx) {}

    void add(const std::shared_ptr<Transfer>& t) {
        std::lock_guard lock(m_);
        std::erase_if(transfers_, [](const auto& w) { return w.expired(); });
        transfers_.push_back(t);
    }

    void shutdown() override {
        std::vector<std::weak_ptr<Transfer>> transfers;
        {
            std::lock_guard lock(m_);
            transfers.swap(transfers_);
        }
        std::vector<std::move_only_function<void(WaitResult, bool)>> orphans;
        std::vector<std::move_only_function<void(bool)>> answers;
        for (const auto& weak : transfers) {
            auto t = weak.lock();
            if (!t) continue;
            std::lock_guard lock(t->client->m);
            for (auto& answer : t->client->ready) answers.push_back(std::move(answer));
            t->client->ready.clear();
            if (!t->waiter) continue;
            std::erase(t->client->waiting, t.get());
            orphans.push_back(std::move(t->waiter));
            t->waiter = nullptr;
        }
        // After every lock: a task's end drops its responses.
        orphans.clear();
        answers.clear();
    }

private:
    std::mutex m_;
    std::vector<std::weak_ptr<Transfer>> transfers_;
};
asio::execution_context::id TransferRegistry::id;

}  // namespace

// The body still to be read: the response's hold on its transfer.
struct Response::Stream {
    std::shared_ptr<Transfer> t;

    explicit Stream(std::shared_ptr<Transfer> transfer) : t(std::move(transfer)) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        // A task still waiting here can only be one being destroyed: its handler goes after the lock.
        std::move_only_function<void(WaitResult, bool)> orphan;
        std::lock_guard lock(t->client->m);
        orphan = std::move(t->waiter);
        t->waiter = nullptr;
        t->close();
    }
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Transfer*>(user);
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
    auto* s = static_cast<Transfer*>(user);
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
    if (s->buffer.capacity() == 0) {
        if (!s->spare.empty()) {
            s->buffer = std::move(s->spare.back());
            s->spare.pop_back();
        } else {
            s->buffer.reserve(s->reserve_hint);
        }
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    s->buffer.insert(s->buffer.end(), bytes, bytes + n);
    s->round_bytes += n;
    return n;
}

// Keeps the informational line that names a system status ("... (0x80090330) ..."): where the TLS
// layer states a failure only there.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type != CURLINFO_TEXT) return 0;
    std::string_view line(data, size);
    if (line.find("(0x") != std::string_view::npos) static_cast<Transfer*>(user)->tls_note.assign(trim(line));
    return 0;
}

int on_prereq(void* user, char*, char*, int, int) {
    auto* s = static_cast<Transfer*>(user);
    s->connected = true;
    s->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// ---- the event loop ------------------------------------------------------------------------
// Everything below runs under the client's mutex.

// `in_round`: asked right after a round of the loop, whose reads tell whether the socket ran dry.
bool satisfied(const Transfer& t, bool in_round) {
    if (t.done || t.multi_error) return true;
    switch (t.want) {
        case WaitKind::head: return t.head_done;
        // Bytes are handed out once the socket had no more for now (a round read less than a full
        // receive buffer), so a fast stream comes in chunks of about a megabyte, not per read.
        case WaitKind::bytes:
            return t.paused || t.buffer.size() >= kChunkBytes ||
                   (!t.buffer.empty() && (!in_round || t.round_bytes < static_cast<std::size_t>(kReceiveBufferBytes)));
        case WaitKind::end:
        case WaitKind::none: return false;
    }
    return false;
}

// Hands the waiting task its answer through its own executor.
void complete(Transfer& t, WaitResult r) {
    std::erase(t.client->waiting, &t);
    t.want = WaitKind::none;
    t.read_timer_armed = false;
    t.read_timer.cancel();
    auto waiter = std::move(t.waiter);
    t.waiter = nullptr;
    if (waiter) t.client->ready.push_back([w = std::move(waiter), r](bool here) mutable { w(r, here); });
}

void on_read_timer(const std::weak_ptr<Transfer>& weak, std::uint64_t generation, std::error_code ec);

// Hands out the answers of the last round, outside the mutex. From the loop's own handlers a task
// is resumed right there (no hand-over to another thread per chunk); from a task, through its
// executor's queue.
void deliver_ready(State& st, bool here) {
    std::vector<std::move_only_function<void(bool)>> ready;
    {
        std::lock_guard lock(st.m);
        ready.swap(st.ready);
    }
    for (auto& answer : ready) answer(here);
}

// The read timeout applies once a connection is there, from the last byte or the start of the wait.
void arm_read_timer(Transfer& t) {
    const auto& limit = t.client->config.read_timeout;
    if (t.read_timer_armed || !t.connected || !limit) return;
    t.read_timer_armed = true;
    t.read_timer.expires_at(t.last_activity + *limit);
    t.read_timer.async_wait([weak = t.weak_from_this(), g = t.wait_generation](std::error_code ec) {
        on_read_timer(weak, g, ec);
    });
}

// Marks the transfers curl finished, then answers every task whose wait is over.
void after_action(State& st) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(st.multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        char* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        auto* t = reinterpret_cast<Transfer*>(priv);
        t->done = true;
        t->result = msg->data.result;
        if (t->result != CURLE_OK) t->wait_error = st.wait_error;
        if (t->result == CURLE_OK) {
            curl_socket_t sock = CURL_SOCKET_BAD;
            if (curl_easy_getinfo(t->easy, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK) st.idle_socket = sock;
        }
        t->detach();
    }
    const std::vector<Transfer*> waiting = st.waiting;
    for (Transfer* t : waiting) {
        if (satisfied(*t, true)) {
            complete(*t, WaitResult::ready);
        } else {
            arm_read_timer(*t);  // the connection may have come up in this round
        }
        t->round_bytes = 0;
    }
}

void action(State& st, curl_socket_t socket, int events) {
    int running = 0;
    const CURLMcode mc = curl_multi_socket_action(st.multi, socket, events, &running);
    if (mc != CURLM_OK) {
        for (Transfer* t : st.waiting) t->multi_error = mc;
    }
    after_action(st);
}

void arm_socket(State& st, curl_socket_t socket, Watch& w);

void on_socket_ready(const std::weak_ptr<State>& weak, curl_socket_t socket, std::uint64_t generation, bool writable,
                     std::error_code ec) {
    auto st = weak.lock();
    if (!st) return;
    {
        std::lock_guard lock(st->m);
        auto it = st->watches.find(socket);
        if (it == st->watches.end() || it->second.generation != generation) return;  // curl let it go
        Watch& w = it->second;
        (writable ? w.write_pending : w.read_pending) = false;
        if (ec == asio::error::operation_aborted) return;
        const int flag = writable ? CURL_POLL_OUT : CURL_POLL_IN;
        if (ec) {
            if (ec.category() == asio::system_category()) st->wait_error = ec.value();
            action(*st, socket, CURL_CSELECT_ERR);
            st->wait_error.reset();
        } else if (w.what & flag) {
            action(*st, socket, writable ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
        }
        it = st->watches.find(socket);
        if (it != st->watches.end() && it->second.generation == generation) arm_socket(*st, socket, it->second);
    }
    deliver_ready(*st, true);
}

void arm_socket(State& st, curl_socket_t socket, Watch& w) {
    const std::weak_ptr<State> weak = st.weak_from_this();
    const std::uint64_t g = w.generation;
    if ((w.what & CURL_POLL_IN) && !w.read_pending) {
        w.read_pending = true;
        w.socket->async_wait(false, [weak, socket, g](std::error_code ec) { on_socket_ready(weak, socket, g, false, ec); });
    }
    if ((w.what & CURL_POLL_OUT) && !w.write_pending) {
        w.write_pending = true;
        w.socket->async_wait(true, [weak, socket, g](std::error_code ec) { on_socket_ready(weak, socket, g, true, ec); });
    }
}

int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* st = static_cast<State*>(user);
    if (what == CURL_POLL_REMOVE) {
        auto it = st->watches.find(socket);
        if (it == st->watches.end()) return 0;
        if (!st->connection_sockets.contains(socket)) {
            st->watches.erase(it);  // before curl closes it
            return 0;
        }
        // A connection's socket stays watched until it is closed; its waits end here.
        Watch& w = it->second;
        w.socket->cancel();
        w.what = 0;
        w.read_pending = w.write_pending = false;
        w.generation = ++st->watch_generation;
        return 0;
    }
    Watch& w = st->watches[socket];
    if (!w.socket) {
        w.socket = detail::watch_socket(*st->ex, socket);
        w.generation = ++st->watch_generation;
    }
    w.what = what;
    arm_socket(*st, socket, w);
    return 0;
}

void on_curl_timer(const std::weak_ptr<State>& weak, std::error_code ec);

void arm_curl_timer(State& st, Clock::time_point at) {
    st.timer_armed_at = at;
    st.timer->expires_at(at);
    st.timer->async_wait([weak = st.weak_from_this()](std::error_code ec) { on_curl_timer(weak, ec); });
}

void on_curl_timer(const std::weak_ptr<State>& weak, std::error_code ec) {
    // Aborted: the timer was moved earlier, and that wait's handler takes over.
    if (ec == asio::error::operation_aborted) return;
    auto s = weak.lock();
    if (!s) return;
    {
        std::lock_guard lock(s->m);
        s->timer_armed_at.reset();
        if (!s->timer_wanted) return;  // curl dropped its timeout meanwhile
        if (Clock::now() < *s->timer_wanted) {
            arm_curl_timer(*s, *s->timer_wanted);  // curl moved its timeout later meanwhile
            return;
        }
        s->timer_wanted.reset();
        action(*s, CURL_SOCKET_TIMEOUT, 0);
    }
    deliver_ready(*s, true);
}

// A connection's socket, made by curl: closed by the client, after its watch.
int on_socket_opened(void* user, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<State*>(user)->connection_sockets.insert(socket);
    return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t socket) {
    auto* st = static_cast<State*>(user);
    st->watches.erase(socket);
    st->connection_sockets.erase(socket);
    return detail::close_socket(socket);
}

int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* st = static_cast<State*>(user);
    const std::uint64_t g = ++st->timer_generation;
    st->timer_wanted.reset();
    if (timeout_ms < 0) {
        // Cancelled rather than left to expire: a client may outlive the loop it ran on, and a
        // timer with a wait under way must not be destroyed after that loop.
        if (st->timer_armed_at) {
            st->timer->cancel();
            st->timer_armed_at.reset();
        }
        return 0;
    }
    if (timeout_ms == 0) {
        // Even a timeout of 0 goes through the loop: curl may not be called from its own callback.
        asio::post(*st->ex, [weak = st->weak_from_this(), g] {
            auto s = weak.lock();
            if (!s) return;
            {
                std::lock_guard lock(s->m);
                if (s->timer_generation != g) return;  // curl set another timeout since
                action(*s, CURL_SOCKET_TIMEOUT, 0);
            }
            deliver_ready(*s, true);
        });
        return 0;
    }
    const Clock::time_point at = Clock::now() + std::chrono::milliseconds(timeout_ms);
    st->timer_wanted = at;
    if (st->timer_armed_at && *st->timer_armed_at <= at) return 0;  // expires first, then moves on
    arm_curl_timer(*st, at);
    return 0;
}

void on_read_timer(const std::weak_ptr<Transfer>& weak, std::uint64_t generation, std::error_code ec) {
    auto t = weak.lock();
    if (!t || ec) return;
    {
        std::lock_guard lock(t->client->m);
        if (t->wait_generation != generation || !t->waiter) return;
        t->read_timer_armed = false;
        if (Clock::now() >= t->last_activity + *t->client->config.read_timeout) {
            complete(*t, WaitResult::timed_out);
        } else {
            arm_read_timer(*t);  // bytes came meanwhile: the limit counts from them
        }
    }
    deliver_ready(*t->client, true);
}

std::string curl_text(CURLcode code) { return curl_easy_strerror(code); }

// The OS error under a failed transfer. curl's text names the condition of the call that failed;
// CURLINFO_OS_ERRNO can be left over from a later call (a reset TLS handshake reports EPIPE there),
// so the text wins where it names one.
std::optional<int> os_errno(const Transfer& s) {
    if (auto code = detail::os_code_in_text(s.errbuf)) return code;
    if (auto code = detail::os_code_in_text(s.tls_note)) return code;
    if (s.wait_error) return s.wait_error;
    long e = 0;
    curl_easy_getinfo(s.easy, CURLINFO_OS_ERRNO, &e);
    if (e != 0) return static_cast<int>(e);
    return std::nullopt;
}

void add_detail(std::vector<ErrorSource>& sources, const Transfer& s, CURLcode code) {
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
errors::Cause classify(const Transfer& s, CURLcode code) {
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
HttpError head_failure(const Transfer& s) {
    const CURLcode code = s.result;
    if (s.connected && (code == CURLE_OK || code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE)) {
        return errors::closed_before_head(s.url);
    }
    if (code == CURLE_OK) return errors::closed_before_head(s.url);
    return errors::send_error(s.url, classify(s, code));
}

// A transfer that ended with an error after its head.
HttpError body_failure(const Transfer& s) {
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
    // Any scheme resolves, so that a redirect elsewhere is refused by its scheme (curl built for
    // HTTP alone would not parse such a URL at all).
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        (reference.empty() ||
         curl_url_set(u, CURLUPART_URL, std::string(reference).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)) {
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

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equal_ignoring_case(h.first, name); });
}

// curl reads no further than a body's announced length and keeps the connection; bytes a server
// sent beyond it (or its close) would then be read as the start of the next response. A connection
// with anything readable while idle is therefore not reused.
bool idle_connection_is_unusable(State& client) {
    if (client.idle_socket == CURL_SOCKET_BAD) return false;
    const bool readable = detail::socket_has_input(client.idle_socket);
    client.idle_socket = CURL_SOCKET_BAD;
    return readable;
}

std::mutex recorder_mutex;
std::function<void(const detail::EasyOption&)> option_recorder;
std::atomic<bool> recording{false};

// curl_easy_setopt, with the option shown to the test seam's recorder while one is set.
template <class T>
bool setopt(CURL* h, CURLoption option, T value) {
    if (recording.load(std::memory_order_relaxed)) {
        detail::EasyOption o;
        o.option = static_cast<int>(option);
        if constexpr (std::is_integral_v<T>) {
            o.number = static_cast<long>(value);
        } else if constexpr (std::is_convertible_v<T, const char*>) {
            // Only a text option's value is text (the error buffer is a char array too).
            const curl_easyoption* about = curl_easy_option_by_id(option);
            if (value && about && about->type == CURLOT_STRING) o.text = std::string(value);
        }
        std::lock_guard lock(recorder_mutex);
        if (option_recorder) option_recorder(o);
    }
    return curl_easy_setopt(h, option, value) == CURLE_OK;
}

// The request's host as curl reads it from the URL; empty when it has none.
std::string host_of(const std::string& url) {
    std::string out;
    CURLU* u = curl_url();
    if (!u) return out;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        out = host;
    }
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

Result<std::shared_ptr<Transfer>, HttpError> start(const std::shared_ptr<HttpClient::State>& client, const std::string& url,
                                                 const HeaderList& headers, HttpMethod method, const std::string& body) {
    auto s = std::make_shared<Transfer>(*client->ex);
    asio::use_service<TransferRegistry>(asio::query(*client->ex, asio::execution::context)).add(s);
    s->client = client;
    s->url = url;
    {
        std::lock_guard lock(client->m);
        if (!client->spare_easy.empty()) {
            s->easy = client->spare_easy.back();
            client->spare_easy.pop_back();
        }
    }
    if (!s->easy) s->easy = curl_easy_init();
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
    bool ok = setopt(h, CURLOPT_URL, url.c_str());
    ok = ok && setopt(h, CURLOPT_PRIVATE, s.get());
    ok = ok && setopt(h, CURLOPT_ERRORBUFFER, s->errbuf);
    ok = ok && setopt(h, CURLOPT_NOSIGNAL, 1L);
    ok = ok && setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    ok = ok && setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    ok = ok && setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    ok = ok && setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    ok = ok && setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    ok = ok && setopt(h, CURLOPT_SHARE, client->share);
    ok = ok && setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    ok = ok && setopt(h, CURLOPT_HEADERDATA, s.get());
    ok = ok && setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    ok = ok && setopt(h, CURLOPT_WRITEDATA, s.get());
    ok = ok && setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
    ok = ok && setopt(h, CURLOPT_PREREQDATA, s.get());
    // The connection may outlive this transfer: its socket's callbacks get the client.
    ok = ok && setopt(h, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
    ok = ok && setopt(h, CURLOPT_SOCKOPTDATA, client.get());
    ok = ok && setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
    ok = ok && setopt(h, CURLOPT_CLOSESOCKETDATA, client.get());
    if (s->request_headers) ok = ok && setopt(h, CURLOPT_HTTPHEADER, s->request_headers);
    // Without a proxy in the environment (which curl reads itself), the user's system proxy.
    if (auto proxy = choose_proxy(scheme_of(url), host_of(url), process_env, client->system_proxy)) {
        ok = ok && setopt(h, CURLOPT_PROXY, proxy->url.c_str());
        if (!proxy->no_proxy.empty()) ok = ok && setopt(h, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
#ifdef DOVRA_CURL_SSPI
        // A proxy that asks for Windows sign-in gets the signed-in user's own credentials: ":" is
        // the empty user that SSPI reads as the current one. curl asks only once the proxy answers
        // 407, and picks the method it offers.
        ok = ok && setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NTLM | CURLAUTH_NEGOTIATE));
        ok = ok && setopt(h, CURLOPT_PROXYUSERPWD, ":");
#endif
    }
#ifdef DOVRA_CURL_SCHANNEL
    // Schannel fails a connection whose certificate's revocation servers cannot be reached
    // (captive portals, TLS-inspecting proxies); revocation is still checked, only an unreachable
    // revocation service is tolerated, as browsers do.
    ok = ok && setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    if (detail::tls_failures_in_info_lines()) {
        ok = ok && setopt(h, CURLOPT_DEBUGFUNCTION, &on_debug);
        ok = ok && setopt(h, CURLOPT_DEBUGDATA, s.get());
        ok = ok && setopt(h, CURLOPT_VERBOSE, 1L);
    }
    if (method == HttpMethod::post) {
        s->request_body = body;
        ok = ok && setopt(h, CURLOPT_POST, 1L);
        ok = ok && setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->request_body.size()));
        ok = ok && setopt(h, CURLOPT_POSTFIELDS, s->request_body.data());
    }
    if (cfg.connect_timeout) {
        // 0 would mean curl's default, not "no time at all".
        long ms = std::max<long>(1, static_cast<long>(std::min<Duration::rep>(cfg.connect_timeout->count(), LONG_MAX)));
        ok = ok && setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    }
    if (!ok) return fail(errors::builder_error(url, {ErrorSource::of_text(std::string(errors::kBackendSetup))}));
    CURLMcode mc = CURLM_OK;
    {
        std::lock_guard lock(client->m);
        // The unusable connection stays cached until this transfer's connection replaces it.
        if (idle_connection_is_unusable(*client)) ok = setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        if (ok) {
            s->last_activity = Clock::now();
            mc = curl_multi_add_handle(client->multi, h);
            s->attached = mc == CURLM_OK;
            // Under way at once (on a kept connection the request goes out now), not one trip
            // through the loop later.
            if (s->attached) action(*client, CURL_SOCKET_TIMEOUT, 0);
        }
    }
    deliver_ready(*client, false);
    // The transfer is released only after the lock: its handle is cleaned up under it.
    if (!ok) return fail(errors::builder_error(url, {ErrorSource::of_text(std::string(errors::kBackendSetup))}));
    if (mc != CURLM_OK) return fail(multi_failure(url, mc));
    return s;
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

// ---- waits of a task ------------------------------------------------------------------------

// Installs a task's wait on the transfer, or answers it at once when it is already over.
template <class Handler>
void install_wait(Transfer& t, WaitKind kind, Handler handler) {
    std::move_only_function<void(WaitResult, bool)> waiter = [h = std::move(handler)](WaitResult r, bool here) mutable {
        auto ex = asio::get_associated_executor(h);
        auto resume = [h = std::move(h), r]() mutable { std::move(h)(r); };
        if (here) {
            asio::dispatch(ex, std::move(resume));
        } else {
            asio::post(ex, std::move(resume));
        }
    };
    // Once the lock is released another thread of the loop may resume the task, which may then drop
    // the transfer: only the client is used after it.
    const std::shared_ptr<State> client = t.client;
    {
        std::lock_guard lock(client->m);
        t.want = kind;
        ++t.wait_generation;
        t.waiter = std::move(waiter);
        t.client->waiting.push_back(&t);
        if (satisfied(t, false)) {
            complete(t, WaitResult::ready);
        } else {
            arm_read_timer(t);
        }
    }
    // Never resumed inside its own suspension.
    deliver_ready(*client, false);
}

// Suspends the task, holding no thread, until the transfer has what `kind` asks for, has ended,
// or the read timeout expired.
runtime::Task<WaitResult> wait_on(Transfer& t, WaitKind kind) {
    Transfer* raw = &t;
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitResult)>(
        [raw, kind](auto handler) { install_wait(*raw, kind, std::move(handler)); }, asio::use_awaitable);
    const WaitResult r = co_await std::move(op);
    co_return r;
}

// The loop a task's client runs on: fixed by its first request.
void bind_task_loop(State& st, const asio::any_io_executor& ex) {
    std::lock_guard lock(st.m);
    if (!st.ex) {
        st.ex = ex;
        st.timer.emplace(ex);
        return;
    }
    if (st.own_loop &&
        &asio::query(ex, asio::execution::context) != static_cast<asio::execution_context*>(st.own_loop.get())) {
        panic("an HTTP client used by blocking calls was awaited from a task");
    }
}

asio::io_context& bind_own_loop(State& st) {
    std::lock_guard lock(st.m);
    if (!st.ex) {
        st.own_loop = std::make_unique<asio::io_context>(1);
        st.ex = st.own_loop->get_executor();
        st.timer.emplace(*st.ex);
    } else if (!st.own_loop) {
        panic("a blocking HTTP call on a client that tasks use");
    }
    return *st.own_loop;
}

template <class T>
runtime::Task<void> store_into(std::optional<T>& out, runtime::Task<T> task) {
    out.emplace(co_await std::move(task));
}

// Runs the call on the client's own loop, on the calling thread, until it has its answer.
template <class T>
T run_on_own_loop(asio::io_context& loop, runtime::Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(loop, store_into(out, std::move(task)), [](std::exception_ptr e) {
        if (e) runtime::detail::panic_with_exception(e);
    });
    loop.restart();
    while (!out) {
        // A call under way always waits on a socket or a timer of the loop.
        if (loop.run_one() == 0) panic("the HTTP client's loop ran out of work before its call ended");
    }
    return std::move(*out);
}

// Waits until the final head arrived, the transfer ended, or the read timeout expired.
runtime::Task<std::optional<HttpError>> await_head(Transfer& t) {
    for (;;) {
        const WaitResult r = co_await wait_on(t, WaitKind::head);
        std::lock_guard lock(t.client->m);
        if (t.multi_error) {
            t.detach();
            co_return multi_failure(t.url, *t.multi_error);
        }
        if (t.head_done) co_return std::nullopt;
        if (t.done) co_return head_failure(t);
        if (r == WaitResult::timed_out) {
            t.detach();
            co_return errors::head_timeout(t.url);
        }
    }
}

// Reads and drops a redirect's body so its connection can serve the next hop; a large or slow
// body is cut off instead (the connection then closes).
runtime::Task<void> drain(Transfer& t) {
    {
        std::lock_guard lock(t.client->m);
        t.discard = true;
        t.buffer.clear();
        if (t.paused && !t.done) {
            t.paused = false;
            (void)curl_easy_pause(t.easy, CURLPAUSE_CONT);
            after_action(*t.client);
        }
    }
    deliver_ready(*t.client, false);
    for (;;) {
        const WaitResult r = co_await wait_on(t, WaitKind::end);
        std::lock_guard lock(t.client->m);
        if (t.done || t.multi_error || r == WaitResult::timed_out) co_return;
    }
}

using ChunkResult = Result<std::optional<Chunk>, HttpError>;

ChunkResult failed_body(Transfer& t, HttpError e) {
    t.detach();
    t.failure = e;
    return fail(std::move(e));
}

// What a read of the body gives now, if it gives anything yet.
std::optional<ChunkResult> body_outcome(Transfer& t, bool timed_out) {
    if (t.multi_error) return failed_body(t, multi_failure(t.url, *t.multi_error));
    if (!t.buffer.empty()) {
        // A small chunk is copied out, so that the transfer keeps its buffer for the next bytes
        // instead of allocating a large one per read.
        Chunk c = t.buffer.size() * 2 < t.buffer.capacity() ? Chunk(std::vector<std::byte>(t.buffer.begin(), t.buffer.end()))
                                                            : Chunk(std::move(t.buffer));
        t.buffer.clear();
        t.round_bytes = 0;
        return ChunkResult(std::optional<Chunk>(std::move(c)));
    }
    if (t.done) {
        if (t.result != CURLE_OK) return failed_body(t, body_failure(t));
        t.ended = true;
        return ChunkResult(std::optional<Chunk>());
    }
    if (timed_out) return failed_body(t, errors::body_timeout(t.url));
    return std::nullopt;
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
    state->system_proxy = system_proxy();
    state->multi = curl_multi_init();
    state->share = curl_share_init();
    if (!state->multi || !state->share) {
        return fail(errors::builder_error({}, {ErrorSource::of_text(std::string(errors::kBackendSetup))}));
    }
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Keep one idle connection: every request of a client goes to the same server in turn.
    curl_multi_setopt(state->multi, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(state->multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
    curl_multi_setopt(state->multi, CURLMOPT_SOCKETDATA, state.get());
    curl_multi_setopt(state->multi, CURLMOPT_TIMERFUNCTION, &on_timer);
    curl_multi_setopt(state->multi, CURLMOPT_TIMERDATA, state.get());
    return HttpClient(std::move(state));
}

runtime::Task<Result<Response, HttpError>> http_send(HttpRequest request) {
    const std::shared_ptr<State> client = request.client().state();
    if (!client) panic("HTTP client used after it was moved from");
    bind_task_loop(*client, co_await asio::this_coro::executor);
    for (const auto& [name, value] : request.headers()) {
        if (!valid_header_part(name, true) || !valid_header_part(value, false)) {
            co_return fail(errors::builder_error(request.url(), {ErrorSource::of_text(std::string(errors::kInvalidHeader) + " " + name)}));
        }
    }
    if (auto bad = check_url(request.url())) co_return fail(std::move(*bad));

    std::string url = request.url();
    HeaderList headers = request.headers();
    HttpMethod method = request.method();
    std::string body = request.body();
    // The URLs this request has been at, filled in at its first redirect.
    std::vector<std::string> visited;
    for (int redirects = 0;; ++redirects) {
        auto started = start(client, url, headers, method, body);
        if (!started.ok()) co_return fail(std::move(started).error());
        // Closes the transfer however this hop ends, unless the response takes it over.
        auto stream = std::make_unique<Response::Stream>(std::move(started).value());
        Transfer& t = *stream->t;
        if (auto err = co_await await_head(t)) co_return fail(std::move(*err));

        std::string next;
        int status = 0;
        {
            std::lock_guard lock(client->m);
            status = t.status;
            if (is_redirect_status(status)) {
                for (const auto& [name, value] : t.headers) {
                    if (equal_ignoring_case(name, "location")) {
                        next = resolve_url(url, value).value_or(std::string());
                        break;
                    }
                }
            }
            if (next.empty()) {  // no redirect, or one without a usable Location: the response as it is
                curl_off_t length = -1;
                curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                std::optional<std::uint64_t> content_length;
                if (length >= 0) content_length = static_cast<std::uint64_t>(length);
                t.reserve_hint = content_length ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                      *content_length, kChunkBytes + kReceiveBufferBytes))
                                                : t.reserve_hint;
                std::string final_url = info_string(t.easy, CURLINFO_EFFECTIVE_URL);
                if (final_url.empty()) final_url = url;
                HeaderList response_headers = std::move(t.headers);
                t.headers = {};
                co_return Response(status, std::move(final_url), std::move(response_headers), content_length,
                                   std::move(stream));
            }
        }

        if (visited.empty()) visited.push_back(resolve_url(url, {}).value_or(url));
        const std::string next_scheme = scheme_of(next);
        if (next_scheme != "http" && next_scheme != "https") co_return fail(errors::redirect_error(url, errors::kRedirectScheme));
        if (scheme_of(url) == "https" && next_scheme == "http") co_return fail(errors::redirect_error(url, errors::kRedirectToHttp));
        if (std::find(visited.begin(), visited.end(), next) != visited.end()) {
            co_return fail(errors::redirect_error(url, errors::kRedirectLoop));
        }
        if (redirects == kMaxRedirects) co_return fail(errors::redirect_error(url, errors::kTooManyRedirects));
        // As browsers do: 307 and 308 repeat the request, the others turn a POST into a GET.
        if (method == HttpMethod::post && status != 307 && status != 308) {
            method = HttpMethod::get;
            body.clear();
            std::erase_if(headers, [](const auto& h) { return equal_ignoring_case(h.first, "content-type"); });
        }
        co_await drain(t);
        stream.reset();
        if (origin_of(next) != origin_of(url)) {
            std::erase_if(headers, [](const auto& h) { return is_credential_header(h.first); });
        }
        visited.push_back(next);
        url = std::move(next);
    }
}

runtime::Task<Result<std::optional<Chunk>, HttpError>> response_body_next_chunk(Response& response) {
    Response::Stream* stream = response.stream();
    if (!stream) co_return std::optional<Chunk>();
    Transfer& t = *stream->t;
    State& st = *t.client;
    std::optional<ChunkResult> now;
    {
        std::lock_guard lock(st.m);
        if (t.failure) {
            now = ChunkResult(fail(*t.failure));
        } else if (t.ended) {
            now = ChunkResult(std::optional<Chunk>());
        } else {
            if (t.paused && !t.done) {
                // Resuming may hand curl's held bytes straight to the write callback.
                t.paused = false;
                if (curl_easy_pause(t.easy, CURLPAUSE_CONT) != CURLE_OK) {
                    now = failed_body(t, errors::body_error(t.url, errors::Cause{HttpErrorKind::body, {ErrorSource::of_text(std::string(errors::kResumeFailed))}}));
                }
                after_action(st);
            }
            // The wait for these bytes starts now, whatever the caller did since the last ones.
            t.last_activity = Clock::now();
            if (!now) now = body_outcome(t, false);
        }
    }
    deliver_ready(st, false);
    if (now) co_return std::move(*now);
    for (;;) {
        const WaitResult r = co_await wait_on(t, WaitKind::bytes);
        std::lock_guard lock(st.m);
        if (auto got = body_outcome(t, r == WaitResult::timed_out)) co_return std::move(*got);
    }
}

void response_body_give_back(Response& response, Chunk&& chunk) {
    Response::Stream* stream = response.stream();
    if (!stream) return;
    std::vector<std::byte> storage = std::move(chunk).take();
    Transfer& t = *stream->t;
    std::lock_guard lock(t.client->m);
    // A few are enough to cover the chunks that are on their way to the disk.
    if (t.done || storage.capacity() < t.reserve_hint || t.spare.size() >= kSpareChunks) return;
    storage.clear();
    t.spare.push_back(std::move(storage));
}

Result<Response, HttpError> http_send_blocking(HttpRequest request) {
    const auto& client = request.client().state();
    if (!client) panic("HTTP client used after it was moved from");
    asio::io_context& loop = bind_own_loop(*client);
    return run_on_own_loop(loop, http_send(std::move(request)));
}

Result<std::optional<Chunk>, HttpError> response_body_next_chunk_blocking(Response& response) {
    Response::Stream* stream = response.stream();
    if (!stream) return std::optional<Chunk>();
    asio::io_context& loop = bind_own_loop(*stream->t->client);
    return run_on_own_loop(loop, response_body_next_chunk(response));
}

namespace detail {

void set_easy_option_recorder(std::function<void(const EasyOption&)> recorder) {
    std::lock_guard lock(recorder_mutex);
    recording.store(static_cast<bool>(recorder), std::memory_order_relaxed);
    option_recorder = std::move(recorder);
}

}  // namespace detail

}  // namespace dovra::platform::http
