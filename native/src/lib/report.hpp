#pragma once
// Error reporting: every error text the native side hands to the page is sorted into a category,
// sent to the error tracker as one event grouped by that category (a few kinds are never sent),
// and handed back unchanged. Also the tracker's start-up and the panic hook that flushes it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tracker/tracker.hpp"

namespace dovra::lib {

enum class ErrorCategory {
    launcher_selfupdate_not_installed,
    launcher_selfupdate_apply_failed,
    launcher_selfupdate_check_offline,
    launcher_selfupdate_check_failed,
    manifest_fetch_timeout,
    request_timeout,
    connection_reset,
    tls_proxy_interference,
    download_stream_error,
    sha256_mismatch,
    manifest_invalid,
    rename_destination_permission,
    create_file_permission,
    create_file_busy,
    bad_pathname,
    tls_cert_expired,
    tls_handshake_failed,
    request_send_error,
    game_running,
    game_exe_missing,
    game_spawn_failed,
    http_client_error,
    http_server_error,
    other,
};

// The category's text, the fingerprint the service groups by ("manifest-invalid").
std::string_view error_category_text(ErrorCategory category);

// Where a text goes: its category (none for some texts that are never sent) and whether it is sent.
struct ErrorRoute {
    std::optional<ErrorCategory> category;
    bool sent = true;
};

// The first of the ordered substring rules that the text meets. Allocates nothing.
ErrorRoute route_error(std::string_view text);

// Sends the text under its category unless its rule says not to; gives the text back unchanged.
// Never fails; without a running tracker nothing is sent.
std::string report_err(std::string text);

// One error event on the calling thread's hub, with the category as its fingerprint for this
// event only.
void report_error_with_category(ErrorCategory category, std::string_view text);

// "dovra-launcher@" and the launcher's version (1.0.1 by default), made once.
const std::string& release_name();

// How long a panic waits for queued events.
inline constexpr std::chrono::milliseconds kPanicFlushTimeout{2000};

// Starts the tracker with the launcher's DSN (empty: reporting off), release and environment
// "Production", chains the panic flush hook, and makes the install id, when there is one, the
// user id. The guard is meant to be kept for the rest of the process.
[[nodiscard]] platform::tracker::TrackerGuard init_error_reporting(
    std::string_view dsn, std::optional<std::string> install_id,
    std::chrono::milliseconds panic_flush_timeout = kPanicFlushTimeout);

// Takes the current panic hook (after the tracker has started: its panic reporter) and installs
// one that calls it, then flushes the calling thread's tracker client for at most `flush_timeout`.
void install_panic_flush_hook(std::chrono::milliseconds flush_timeout = kPanicFlushTimeout);

// Makes the id the user of the calling thread's current tracker scope; dropped when no tracker is
// active.
void set_tracker_user(std::string install_id);

}  // namespace dovra::lib
