/*
 * Reports messages to the error-tracking service from any thread. tracker_init parses the DSN,
 * makes a TrackerClient, binds it to the process hub and the calling thread's hub, and installs a
 * panic hook that reports panics as fatal; the returned guard closes the client. A capture copies
 * the hub's top scope, builds the event JSON on the calling thread and puts it on a bounded queue.
 * One sender thread per enabled client posts each queued event as an envelope and honours
 * rate-limit pauses. The thread that first reaches the process hub uses it directly; every other
 * thread gets its own hub, seeded once from it.
 */
#include "tracker/tracker.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "error/panic.hpp"
#include "http/http.hpp"
#include "tracker/dsn.hpp"

namespace dovra::platform::tracker {

namespace {

using Clock = std::chrono::steady_clock;

// The answer to a sent envelope is read to its end, so the connection serves the next one, unless
// it is larger than this.
constexpr std::size_t kAnswerReadLimit = 64 * 1024;
// What the service's own clients assume when a rate-limit answer names no usable delay.
constexpr std::chrono::seconds kDefaultRetryAfter{60};
// Beyond this a pause is as good as for ever, and stays clear of time-point overflow.
constexpr std::chrono::seconds kLongestPause{24 * 3600};

// The per-hub state copied into each event: the user's id and the fingerprint.
struct Scope {
    std::optional<TrackerUser> user;
    std::vector<std::string> fingerprint;
};

// Retry-After in seconds; an HTTP date or anything else unreadable counts as the default.
Clock::duration retry_after(std::optional<std::string_view> header, double scale) {
    std::chrono::duration<double> seconds = kDefaultRetryAfter;
    if (header) {
        std::string_view v = *header;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole trimmed text must be digits; an empty text or trailing characters keep the
        // default.
        if (!v.empty() && end == v.data() + v.size()) {
            seconds = ec == std::errc() ? std::chrono::duration<double>(std::min<std::uint64_t>(n, kLongestPause.count()))
                                        : std::chrono::duration<double>(kLongestPause);
        }
    }
    return std::chrono::duration_cast<Clock::duration>(seconds * std::max(scale, 0.0));
}

}  // namespace

// ---- client and its sender -------------------------------------------------------------------

class TrackerClient {
public:
    // With no DSN the client has no sender and no thread, and enabled() is false.
    TrackerClient(TrackerOptions options, std::optional<Dsn> dsn);
    TrackerClient(const TrackerClient&) = delete;
    TrackerClient& operator=(const TrackerClient&) = delete;
    // Never waits for queued events: only the guard gives them time.
    ~TrackerClient() { close(Duration{0}); }

    // closed_ turns true at the first close, after which captures are refused.
    bool enabled() const { return sender_ && !closed_.load(); }
    const TrackerOptions& options() const { return options_; }

    std::string capture(const Scope& scope, std::string_view message, TrackerLevel level);
    bool flush(Duration timeout);
    void close(Duration timeout);

private:
    struct Item {
        std::string event_id;
        std::string event;
    };

    // What the sender thread shares with the client; it outlives a client whose sender was left
    // behind in the middle of a request.
    struct Sender {
        std::string url;
        std::string auth;
        std::string dsn;
        // Queue capacity, at least 1.
        std::size_t limit = 1;
        double rate_limit_scale = 1.0;
        Duration connect_timeout{};
        Duration read_timeout{};

        std::mutex m;
        std::condition_variable cv;
        std::deque<Item> queue;
        // True while one item is being sent with the mutex released, so flush and close treat it
        // as still pending.
        bool in_flight = false;
        bool stop = false;
        // Until this time the sender leaves the queue alone; set from a rate-limit answer.
        Clock::time_point paused_until{};

        void run();
        // The pause a rate-limit answer asked for, if any.
        std::optional<Clock::duration> send(http::HttpClient& client, const Item& item) const;
    };

    TrackerOptions options_;
    std::shared_ptr<Sender> sender_;  // none for a disabled client
    std::thread thread_;
    std::atomic<bool> closed_{false};
};

TrackerClient::TrackerClient(TrackerOptions options, std::optional<Dsn> dsn) : options_(std::move(options)) {
    if (!dsn) return;
    auto s = std::make_shared<Sender>();
    s->url = dsn_envelope_url(*dsn);
    s->auth = dsn_auth_header(*dsn);
    s->dsn = dsn_to_string(*dsn);
    // A queue_limit of 0 becomes 1, so the newest event always has a place.
    s->limit = std::max<std::size_t>(options_.queue_limit, 1);
    s->rate_limit_scale = options_.rate_limit_scale;
    s->connect_timeout = options_.connect_timeout;
    s->read_timeout = options_.read_timeout;
    try {
        // The thread holds its own reference to the Sender, which lets it outlive the client when
        // detached.
        thread_ = std::thread([s] { s->run(); });
    } catch (const std::system_error& e) {
        panic(std::string("the error tracker's sender thread could not start: ") + e.what());
    }
    sender_ = std::move(s);
}

std::string TrackerClient::capture(const Scope& scope, std::string_view message, TrackerLevel level) {
    if (!enabled()) return {};
    EventFields fields;
    fields.event_id = new_event_id();
    fields.timestamp = std::chrono::system_clock::now();
    fields.level = level;
    fields.message = message;
    fields.release = options_.release;
    fields.environment = options_.environment;
    if (scope.user) fields.user_id = scope.user->id;
    fields.fingerprint = scope.fingerprint;
    // The JSON is built before the lock is taken, so the sender is not held up by it.
    Item item{fields.event_id, event_json(fields)};
    std::lock_guard lock(sender_->m);
    // After close the event is dropped and no id is returned.
    if (sender_->stop) return {};
    // With the queue full the oldest waiting event goes: with limit 2 and A, B queued, capturing C
    // leaves B, C.
    if (sender_->queue.size() >= sender_->limit) sender_->queue.pop_front();
    sender_->queue.push_back(std::move(item));
    sender_->cv.notify_all();
    return fields.event_id;
}

bool TrackerClient::flush(Duration timeout) {
    if (!sender_) return true;
    std::unique_lock lock(sender_->m);
    // Returns false when the timeout passes first; the sender notifies after each item, which
    // wakes this wait.
    return sender_->cv.wait_for(lock, timeout, [&] { return sender_->queue.empty() && !sender_->in_flight; });
}

void TrackerClient::close(Duration timeout) {
    // Only the first call does anything; a later one, or one on a disabled client, returns at
    // once.
    if (closed_.exchange(true) || !sender_) return;
    bool busy;
    {
        std::unique_lock lock(sender_->m);
        // Waits at most timeout for the queue to drain; whatever remains then is dropped.
        sender_->cv.wait_for(lock, timeout, [&] { return sender_->queue.empty() && !sender_->in_flight; });
        sender_->stop = true;
        sender_->queue.clear();
        // Read under the lock: if an item is being sent, joining could block for the request's
        // full time limits.
        busy = sender_->in_flight;
        sender_->cv.notify_all();
    }
    // A request still under way ends by its own time limits; nobody waits for it.
    if (busy) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void TrackerClient::Sender::run() {
    // One HTTP client serves every item; if it could not be built, items are still taken off the
    // queue but never sent.
    auto client = http::http_client_build(http::http_client_builder().connect_timeout(connect_timeout).read_timeout(read_timeout));
    std::unique_lock lock(m);
    for (;;) {
        // Checked first, so stop takes effect even with items queued or a pause pending.
        if (stop) return;
        if (queue.empty()) {
            cv.wait(lock);
            continue;
        }
        if (Clock::now() < paused_until) {
            // A notify during a pause, such as a new item or close, re-runs the checks; the pause
            // itself holds until paused_until.
            cv.wait_until(lock, paused_until);
            continue;
        }
        Item item = std::move(queue.front());
        queue.pop_front();
        in_flight = true;
        // The lock is released for the request, so capture, flush and close never wait on the
        // network.
        lock.unlock();
        std::optional<Clock::duration> pause;
        if (client.ok()) pause = send(client.value(), item);
        lock.lock();
        in_flight = false;
        // Only a 429 answer sets a new pause; a later success does not clear one, it simply
        // expires.
        if (pause) paused_until = Clock::now() + *pause;
        cv.notify_all();
    }
}

// A transport failure gives no pause, and that event is not queued again.
std::optional<Clock::duration> TrackerClient::Sender::send(http::HttpClient& client, const Item& item) const {
    auto sent = http::http_send_blocking(http::http_post(client, url, envelope_text(item.event_id, dsn, std::chrono::system_clock::now(), item.event))
                                    .header("Content-Type", "application/x-sentry-envelope")
                                    .header("X-Sentry-Auth", auth));
    if (!sent.ok()) return std::nullopt;
    http::Response response = std::move(sent).value();
    std::optional<Clock::duration> pause;
    if (response.status() == 429) pause = retry_after(response.header("Retry-After"), rate_limit_scale);
    std::size_t read = 0;
    // Reading stops at the body's end, on an error, or once more than kAnswerReadLimit bytes were
    // read.
    while (read <= kAnswerReadLimit) {
        auto chunk = http::response_body_next_chunk_blocking(response);
        if (!chunk.ok() || !chunk.value()) break;
        read += chunk.value()->size();
    }
    return pause;
}

TrackerGuard& TrackerGuard::operator=(TrackerGuard&& other) noexcept {
    if (this != &other) {
        // The guard's own client is closed, with its shutdown time, before it takes the other's.
        if (client_) client_->close(client_->options().shutdown_timeout);
        client_ = std::move(other.client_);
    }
    return *this;
}

TrackerGuard::~TrackerGuard() {
    if (client_) client_->close(client_->options().shutdown_timeout);
}

// ---- hubs and scopes -------------------------------------------------------------------------

class TrackerHub {
public:
    mutable std::mutex m;
    std::shared_ptr<TrackerClient> client;
    // Starts with one base scope, which tracker_pop_scope never removes, so scopes.back() is
    // always valid.
    std::vector<Scope> scopes{Scope{}};
};

namespace {

struct ProcessHub {
    std::shared_ptr<TrackerHub> hub;
    // The thread that first called process_hub, not necessarily the one that ran tracker_init.
    std::thread::id owner;
};

// Never destroyed: the sender and other threads may still use it while the process exits.
ProcessHub& process_hub() {
    static ProcessHub* p = new ProcessHub{std::make_shared<TrackerHub>(), std::this_thread::get_id()};
    return *p;
}

// Each non-owner thread's hub, made on its first tracker_current_hub.
thread_local std::shared_ptr<TrackerHub> t_thread_hub;

void bind_client(TrackerHub& hub, std::shared_ptr<TrackerClient> client) {
    std::lock_guard lock(hub.m);
    hub.client = std::move(client);
}

// Reports a panic on the panicking thread's hub, then hands on to the hook it replaced.
struct PanicReporter {
    PanicHook previous;
    void operator()(std::string_view message) const {
        auto hub = tracker_current_hub();
        if (tracker_hub_is_active(*hub)) tracker_capture_message(*hub, message, TrackerLevel::fatal);
        if (previous) previous(message);
    }
};

void install_panic_reporter() {
    PanicHook current = panic_hook_take();
    // A hook that is already a PanicReporter is put back as it is, so a second tracker_init does
    // not report a panic twice.
    if (current.target<PanicReporter>()) {
        panic_hook_set(std::move(current));
    } else {
        panic_hook_set(PanicReporter{std::move(current)});
    }
}

}  // namespace

TrackerGuard tracker_init(TrackerOptions options) {
    std::optional<Dsn> dsn;
    if (!options.dsn.empty()) {
        auto parsed = dsn_parse(options.dsn);
        // The panic text holds only dsn_parse's error, which never names the key.
        if (!parsed.ok()) panic("the error tracker's DSN is not valid: " + parsed.error());
        dsn = std::move(parsed).value();
    }
    // Made even for an empty DSN: the hubs then hold a disabled client.
    auto client = std::make_shared<TrackerClient>(std::move(options), std::move(dsn));
    install_panic_reporter();
    auto& process = process_hub();
    bind_client(*process.hub, client);
    auto current = tracker_current_hub();
    // Hubs of other threads made before this call keep the client they copied; only the calling
    // thread's is rebound.
    if (current != process.hub) bind_client(*current, client);
    return TrackerGuard(std::move(client));
}

std::shared_ptr<TrackerHub> tracker_current_hub() {
    auto& process = process_hub();
    if (std::this_thread::get_id() == process.owner) return process.hub;
    // Seeded once with the process hub's client and top scope; later changes there do not reach
    // it.
    if (!t_thread_hub) {
        auto hub = std::make_shared<TrackerHub>();
        {
            std::lock_guard lock(process.hub->m);
            hub->client = process.hub->client;
            hub->scopes = {process.hub->scopes.back()};
        }
        t_thread_hub = std::move(hub);
    }
    return t_thread_hub;
}

bool tracker_hub_is_active(const TrackerHub& hub) {
    std::lock_guard lock(hub.m);
    return hub.client && hub.client->enabled();
}

std::shared_ptr<TrackerClient> tracker_hub_client(const TrackerHub& hub) {
    std::lock_guard lock(hub.m);
    return hub.client;
}

void tracker_push_scope(TrackerHub& hub) {
    std::lock_guard lock(hub.m);
    hub.scopes.push_back(hub.scopes.back());
}

void tracker_pop_scope(TrackerHub& hub) {
    std::lock_guard lock(hub.m);
    if (hub.scopes.size() > 1) hub.scopes.pop_back();
}

void tracker_scope_set_fingerprint(TrackerHub& hub, std::vector<std::string> fingerprint) {
    std::lock_guard lock(hub.m);
    hub.scopes.back().fingerprint = std::move(fingerprint);
}

void tracker_scope_set_user(TrackerHub& hub, std::optional<TrackerUser> user) {
    std::lock_guard lock(hub.m);
    hub.scopes.back().user = std::move(user);
}

std::string tracker_capture_message(TrackerHub& hub, std::string_view message, TrackerLevel level) {
    std::shared_ptr<TrackerClient> client;
    Scope scope;
    {
        std::lock_guard lock(hub.m);
        client = hub.client;
        // The client and scope are copied under the hub lock and the capture runs outside it, so
        // building the event never holds the hub's mutex.
        if (!client || !client->enabled()) return {};
        scope = hub.scopes.back();
    }
    return client->capture(scope, message, level);
}

bool tracker_client_flush(TrackerClient& client, Duration timeout) { return client.flush(timeout); }

}  // namespace dovra::platform::tracker
