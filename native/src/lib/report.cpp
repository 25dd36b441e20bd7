/*
 * Sorts error texts into tracker categories using an ordered table of substring rules. Texts whose
 * rule allows it are sent as single error events fingerprinted with the category text, and every
 * text is returned unchanged so callers can pass it on. The file also starts the tracker with the
 * launcher's release name, chains a panic hook that flushes queued events, and attaches the
 * install id as the tracker user. route_error only reads the table; report_err and
 * report_error_with_category are the parts that touch the tracker.
 */
#include "lib/report.hpp"

#include <array>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "config/build_config.hpp"
#include "error/panic.hpp"

namespace dovra::lib {

namespace tracker = platform::tracker;

namespace {

using Any = std::span<const std::string_view>;

// A rule matches when the text holds one of `first` and, if `second` is not empty, one of
// `second` too. Every test is a case-sensitive substring test on the whole text.
struct Rule {
    Any first;
    Any second;
    // None marks texts that have no fingerprint and are never sent; route_error hands it on
    // unchanged as the route's category.
    std::optional<ErrorCategory> category;
    // False keeps the text from the tracker even when a category is set, as for the offline
    // self-update check and a running game.
    bool sent;
};

constexpr std::string_view kNotInstalled[] = {"launcher self-update not installed"};
constexpr std::string_view kApply[] = {"launcher self-update apply"};
// One needle serves two rules: with a network marker the text routes as offline, otherwise as a
// plain check failure, so the offline rule must stay before the other.
constexpr std::string_view kCheck[] = {"launcher self-update check"};
// Signs that the machine is offline or behind interference, in the order tested.
constexpr std::string_view kNetworkMarkers[] = {
    "timed out",
    "os error 110",
    "os error 10060",
    "os error 10054",
    "connection reset",
    "connection closed",
    "end of file before message length reached",
    "error sending request",
    "os error 10061",
    "os error 111",
    "dns error",
    "failed to lookup",
    "during handshake",
    "handshake failed",
    "could not be decrypted",
    "os error -2146893008",
    "is not within its validity period",
    "invalid peer certificate: UnknownIssuer",
};
// Paired with kNetTimeout, so only a manifest fetch that also timed out gets its own category;
// other manifest fetch texts fall through to later rules.
constexpr std::string_view kManifestFetch[] = {"Failed to parse manifest.json", "manifest fetch"};
constexpr std::string_view kNetTimeout[] = {"[net: timeout]"};
// Shares two texts with kNetworkMarkers; such texts land here only when they lack the self-update
// check prefix that an earlier rule catches.
constexpr std::string_view kReset[] = {"[net: connection-reset]", "connection closed",
                                       "end of file before message length reached"};
constexpr std::string_view kTlsDecrypt[] = {"[net: tls-decrypt]"};
constexpr std::string_view kDownloadStream[] = {"download stream for"};
constexpr std::string_view kShaMismatch[] = {"SHA256 mismatch"};
constexpr std::string_view kUnsafeLink[] = {"UNSAFE_INSTALL_LINK"};
constexpr std::string_view kManifestInvalid[] = {
    "manifest body exceeds",        "manifest contains too many files", "manifest contains an invalid SHA256 digest",
    "invalid SHA256 digest",        "manifest total size overflow",     "manifest download size overflow",
};
constexpr std::string_view kRenameDownload[] = {"rename download to"};
// Tested only together with kRenameDownload, so either code without the rename text falls through.
constexpr std::string_view kDeniedOrShared[] = {"os error 5", "os error 32"};
constexpr std::string_view kCreateFile[] = {"create file"};
// The kDenied rule comes before the kBusy rule, so a create-file text that holds both codes routes
// as a permission error.
constexpr std::string_view kDenied[] = {"os error 5"};
constexpr std::string_view kBusy[] = {"os error 26"};
constexpr std::string_view kBadPath[] = {"os error 161"};
// One entry is also a network marker, so an expired certificate during a self-update check routes
// as offline before it can reach this rule.
constexpr std::string_view kCertExpired[] = {"os error -2146762495", "is not within its validity period"};
constexpr std::string_view kHandshake[] = {"during handshake", "handshake failed", "tls handshake"};
constexpr std::string_view kSendError[] = {"[net: connect]", "error sending request"};
// This rule and the kDiskFull rule have no category and are never sent.
constexpr std::string_view kNoSpace[] = {"not enough space"};
constexpr std::string_view kDiskFull[] = {"os error 112"};
// Meets the prefix of download's ERR_GAME_RUNNING text, which is categorised but not sent.
constexpr std::string_view kGameRunning[] = {"GAME_RUNNING"};
constexpr std::string_view kNoBuild[] = {"PLATFORM_BUILD_UNAVAILABLE"};
// Meets game_exe_path's failure text.
constexpr std::string_view kExeMissing[] = {"Game executable not found"};
// Meets launch_game's spawn-failure text.
constexpr std::string_view kSpawnFailed[] = {"Failed to launch"};
constexpr std::string_view kClientError[] = {"status client error"};
constexpr std::string_view kServerError[] = {"status server error", "upstream server error"};

using C = ErrorCategory;

// In order; the first rule that matches decides. Anything else is "other", sent.
constexpr Rule kRules[] = {
    {kNotInstalled, {}, C::launcher_selfupdate_not_installed, true},
    {kApply, {}, C::launcher_selfupdate_apply_failed, true},
    {kCheck, kNetworkMarkers, C::launcher_selfupdate_check_offline, false},
    {kCheck, {}, C::launcher_selfupdate_check_failed, true},
    {kManifestFetch, kNetTimeout, C::manifest_fetch_timeout, true},
    {kNetTimeout, {}, C::request_timeout, true},
    {kReset, {}, C::connection_reset, true},
    {kTlsDecrypt, {}, C::tls_proxy_interference, true},
    {kDownloadStream, {}, C::download_stream_error, true},
    {kShaMismatch, {}, C::sha256_mismatch, true},
    {kUnsafeLink, {}, std::nullopt, false},
    {kManifestInvalid, {}, C::manifest_invalid, true},
    {kRenameDownload, kDeniedOrShared, C::rename_destination_permission, true},
    {kCreateFile, kDenied, C::create_file_permission, true},
    {kCreateFile, kBusy, C::create_file_busy, true},
    {kBadPath, {}, C::bad_pathname, true},
    {kCertExpired, {}, C::tls_cert_expired, true},
    {kHandshake, {}, C::tls_handshake_failed, true},
    {kSendError, {}, C::request_send_error, true},
    {kNoSpace, {}, std::nullopt, false},
    {kDiskFull, {}, std::nullopt, false},
    {kGameRunning, {}, C::game_running, false},
    {kNoBuild, {}, std::nullopt, false},
    {kExeMissing, {}, C::game_exe_missing, true},
    {kSpawnFailed, {}, C::game_spawn_failed, true},
    {kClientError, {}, C::http_client_error, true},
    {kServerError, {}, C::http_server_error, true},
};

bool holds_any(std::string_view text, Any needles) {
    // Stops at the first needle found. An empty needle would match every text, because find of an
    // empty view returns 0.
    for (auto n : needles) {
        if (text.find(n) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string_view error_category_text(ErrorCategory category) {
    switch (category) {
        case C::launcher_selfupdate_not_installed: return "launcher-selfupdate-not-installed";
        case C::launcher_selfupdate_apply_failed: return "launcher-selfupdate-apply-failed";
        case C::launcher_selfupdate_check_offline: return "launcher-selfupdate-check-offline";
        case C::launcher_selfupdate_check_failed: return "launcher-selfupdate-check-failed";
        case C::manifest_fetch_timeout: return "manifest-fetch-timeout";
        case C::request_timeout: return "request-timeout";
        case C::connection_reset: return "connection-reset";
        case C::tls_proxy_interference: return "tls-proxy-interference";
        case C::download_stream_error: return "download-stream-error";
        case C::sha256_mismatch: return "sha256-mismatch";
        case C::manifest_invalid: return "manifest-invalid";
        case C::rename_destination_permission: return "rename-destination-permission";
        case C::create_file_permission: return "create-file-permission";
        case C::create_file_busy: return "create-file-busy";
        case C::bad_pathname: return "bad-pathname";
        case C::tls_cert_expired: return "tls-cert-expired";
        case C::tls_handshake_failed: return "tls-handshake-failed";
        case C::request_send_error: return "request-send-error";
        case C::game_running: return "game-running";
        case C::game_exe_missing: return "game-exe-missing";
        case C::game_spawn_failed: return "game-spawn-failed";
        case C::http_client_error: return "http-client-error";
        case C::http_server_error: return "http-server-error";
        case C::other: return "other";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "other";
}

ErrorRoute route_error(std::string_view text) {
    // For example, "launcher self-update check: operation timed out" fails the first two rules and
    // meets the third (kCheck plus a network marker), so it routes to check-offline and is not
    // sent; without any marker it would reach the fourth rule, check-failed, and be sent.
    for (const auto& rule : kRules) {
        if (holds_any(text, rule.first) && (rule.second.empty() || holds_any(text, rule.second))) {
            return ErrorRoute{rule.category, rule.sent};
        }
    }
    // No rule matched, so the text is sent as "other".
    return ErrorRoute{C::other, true};
}

std::string report_err(std::string text) {
    const ErrorRoute route = route_error(text);
    // A rule with no category is never sent, whatever its flag says; every such rule in the table
    // also has sent false.
    if (route.sent && route.category) report_error_with_category(*route.category, text);
    return text;
}

void report_error_with_category(ErrorCategory category, std::string_view text) {
    auto hub = tracker::tracker_current_hub();
    if (!tracker::tracker_hub_is_active(*hub)) {
        // Sends nothing without an active client; kept so that both paths go through the tracker.
        tracker::tracker_capture_message(*hub, text, tracker::TrackerLevel::error);
        return;
    }
    // Pushing a scope and popping it right after the capture keeps the fingerprint on this one
    // message and leaves the hub's scope as it was.
    tracker::tracker_push_scope(*hub);
    tracker::tracker_scope_set_fingerprint(*hub, {std::string(error_category_text(category))});
    tracker::tracker_capture_message(*hub, text, tracker::TrackerLevel::error);
    tracker::tracker_pop_scope(*hub);
}

const std::string& release_name() {
    // A function-local static: it is built on the first call, and later calls return the same
    // string.
    static const std::string name = std::string("dovra-launcher") + "@" + config::LAUNCHER_VERSION;
    return name;
}

tracker::TrackerGuard init_error_reporting(std::string_view dsn, std::optional<std::string> install_id,
                                           std::chrono::milliseconds panic_flush_timeout) {
    tracker::TrackerOptions options;
    options.dsn = std::string(dsn);
    options.release = release_name();
    options.environment = "Production";
    auto guard = tracker::tracker_init(std::move(options));
    // Chained after tracker_init so the hook it takes is the one the tracker installed.
    install_panic_flush_hook(panic_flush_timeout);
    // Set after init because set_tracker_user does nothing while the hub is inactive.
    if (install_id) set_tracker_user(std::move(*install_id));
    return guard;
}

void install_panic_flush_hook(std::chrono::milliseconds flush_timeout) {
    PanicHook previous = panic_hook_take();
    // The previous hook runs first so its event is queued before the flush waits; the flush is
    // skipped when the hub has no client.
    panic_hook_set([previous = std::move(previous), flush_timeout](std::string_view message) {
        previous(message);
        auto hub = tracker::tracker_current_hub();
        if (auto client = tracker::tracker_hub_client(*hub)) tracker::tracker_client_flush(*client, flush_timeout);
    });
}

void set_tracker_user(std::string install_id) {
    auto hub = tracker::tracker_current_hub();
    if (!tracker::tracker_hub_is_active(*hub)) return;
    tracker::tracker_scope_set_user(*hub, tracker::TrackerUser{std::move(install_id)});
}

}  // namespace dovra::lib
