#pragma once
// Client of the error-tracking service. Events are captured on a hub, stamped with the hub's
// current scope (user, fingerprint), and sent as envelopes by a sender thread of the client's own.
//
// Hubs: the process-wide hub belongs to the first thread that uses the tracker (the main thread in
// the launcher). Every other thread gets a hub of its own the first time it uses the tracker, made
// from the process-wide hub's client and current scope at that moment; scopes pushed on one
// thread's hub are never seen by another.
//
// Sending: a bounded queue (the oldest event is dropped once it is full), one request at a time,
// in order; capturing never waits for the network. A failed send loses its event without a word
// (the launcher keeps no log). A rate-limit answer (429) pauses sending for its Retry-After.
// A client without a DSN is disabled: it captures and sends nothing.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/envelope.hpp"

namespace dovra::platform::tracker {

using Duration = std::chrono::milliseconds;

struct TrackerOptions {
    std::string dsn;  // empty: a disabled client; set but malformed: a panic
    std::string release;
    std::string environment;
    // How long dropping the guard waits for queued events to go out.
    Duration shutdown_timeout{2000};
    // Events waiting to be sent, at most.
    std::size_t queue_limit = 100;
    // Multiplies the pause a rate-limit answer asks for (tests shorten it).
    double rate_limit_scale = 1.0;
    // Time limits of each request to the service.
    Duration connect_timeout{10000};
    Duration read_timeout{30000};
};

struct TrackerUser {
    std::string id;
};

class TrackerClient;
class TrackerHub;

// Keeps the client running. Dropping it closes the client: queued events get up to the
// shutdown timeout to go out, then the sender stops and hubs holding the client see it inactive.
class TrackerGuard {
public:
    TrackerGuard() = default;
    explicit TrackerGuard(std::shared_ptr<TrackerClient> client) : client_(std::move(client)) {}
    TrackerGuard(TrackerGuard&&) noexcept = default;
    TrackerGuard& operator=(TrackerGuard&& other) noexcept;
    TrackerGuard(const TrackerGuard&) = delete;
    TrackerGuard& operator=(const TrackerGuard&) = delete;
    ~TrackerGuard();

    const std::shared_ptr<TrackerClient>& client() const { return client_; }

private:
    std::shared_ptr<TrackerClient> client_;
};

// Starts a client and binds it to the process-wide hub (and to the calling thread's hub). Installs
// the tracker's panic handler in front of the current panic hook, unless it is already there: it
// reports the panic message as a fatal event, then calls the hook it replaced.
[[nodiscard]] TrackerGuard tracker_init(TrackerOptions options);

// The calling thread's hub.
std::shared_ptr<TrackerHub> tracker_current_hub();
// Whether the hub has a client that sends (a DSN is set and the client is not closed).
bool tracker_hub_is_active(const TrackerHub& hub);
// The hub's client, active or not; null when none was ever bound.
std::shared_ptr<TrackerClient> tracker_hub_client(const TrackerHub& hub);

// A copy of the current scope becomes the current one, until it is popped. The bottom scope is
// never popped.
void tracker_push_scope(TrackerHub& hub);
void tracker_pop_scope(TrackerHub& hub);
// Set on the current scope: an empty fingerprint leaves grouping to the service; no user, none.
void tracker_scope_set_fingerprint(TrackerHub& hub, std::vector<std::string> fingerprint);
void tracker_scope_set_user(TrackerHub& hub, std::optional<TrackerUser> user);

// Queues one message event with the current scope. Returns its id, or an empty text when nothing
// was queued (no active client).
std::string tracker_capture_message(TrackerHub& hub, std::string_view message, TrackerLevel level);

// Waits until every queued event (and the one being sent) is done, at most `timeout`; true when
// the queue emptied. A disabled client has nothing to wait for.
bool tracker_client_flush(TrackerClient& client, Duration timeout);

}  // namespace dovra::platform::tracker
