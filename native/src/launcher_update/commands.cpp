// check_launcher_update and apply_launcher_update: the framework's blocking work on the blocking
// pool, the pauses between attempts on timers.
#include "config/build_config.hpp"
#include "launcher_update/launcher_update.hpp"

namespace dovra::launcher_update {

namespace rt = platform::runtime;

// Copies the built-in feed URL into an owned string and leaves the framework options at their
// default values.
SelfUpdateSetup default_setup() { return SelfUpdateSetup{std::string(config::LAUNCHER_FEED_URL), {}}; }

// A manager failure returns its error, and a failed check is returned without touching held_back.
// On success, held_back is replaced by the failures the manager has not yet handed out, so a
// failed release is reported by one check and not again.
Result<su::SelfUpdateCheck, su::SelfUpdateError> selfupdate_check_blocking(const SelfUpdateSetup& setup) {
    auto manager = su::update_manager_new(std::string(setup.feed_url), setup.options);
    if (!manager) return fail(std::move(manager).error());
    auto check = su::update_manager_check(*manager);
    if (check) check->held_back = su::take_unreported_failures(*manager, *check);
    return check;
}

// Example: file name "a.pkg", version "1.2.0" and reason "hash mismatch" give "launcher
// self-update apply failed: package a.pkg version 1.2.0 failed to apply: hash mismatch".
std::string held_back_text(const su::HeldBackRelease& h) {
    return "launcher self-update apply failed: package " + h.release.file_name + " version " + h.release.version +
           " failed to apply: " + h.reason;
}

// Checks the feed again instead of relying on an earlier check. Any result other than
// update_available with an update record counts as nothing to apply and succeeds. The download
// comes before the apply, and the framework's apply result is passed back when control returns.
Result<void, su::SelfUpdateError> selfupdate_apply_blocking(const SelfUpdateSetup& setup) {
    auto manager = su::update_manager_new(std::string(setup.feed_url), setup.options);
    if (!manager) return fail(std::move(manager).error());
    auto check = su::update_manager_check(*manager);
    if (!check) return fail(std::move(check).error());
    if (check->kind != su::SelfUpdateCheck::Kind::update_available || !check->update) return {};
    auto downloaded = su::update_manager_download(*manager, *check->update);
    if (!downloaded) return fail(std::move(downloaded).error());
    return su::apply_updates_and_restart(*manager, *check->update);
}

// The setup lives in the coroutine frame, and the body holds only a pointer to it. That pointer
// stays valid because each spawn_blocking is awaited before the frame ends. Attempt 1 runs at
// once, and attempts 2 and 3 each wait SELFUPDATE_RETRY_DELAY first, so three failures cost two
// pauses (4 s).
rt::Task<Result<bool, std::string>> check_launcher_update(ReportErr report, SelfUpdateSetup setup) {
    std::uint32_t attempt = 0;
    std::string last_error;
    const SelfUpdateSetup* s = &setup;
    auto body = [s] { return selfupdate_check_blocking(*s); };
    while (attempt < SELFUPDATE_CHECK_ATTEMPTS) {
        ++attempt;
        if (attempt > 1) co_await rt::sleep(SELFUPDATE_RETRY_DELAY);
        auto joined = co_await rt::spawn_blocking(body);
        // A panicking blocking body is not retried: it ends the check at once with a reported
        // error.
        if (!joined) {
            co_return fail(report("launcher self-update check task panicked: " + joined.error().to_string()));
        }
        auto& outcome = *joined;
        if (outcome) {
            // The texts returned by report for held-back releases are dropped; they do not change
            // the answer.
            for (const auto& h : outcome->held_back) (void)report(held_back_text(h));
            co_return outcome->kind == su::SelfUpdateCheck::Kind::update_available;
        }
        // Not-installed cannot improve between attempts, so it is diagnosed once and returned
        // without a retry.
        if (outcome.error().kind == su::SelfUpdateErrorKind::not_installed) {
            co_return fail(locator_diagnostics(std::move(outcome.error().detail), report));
        }
        // Only the last attempt's error survives. After three failures the text is "launcher
        // self-update check failed after 3 attempts: " followed by the third error.
        last_error = su::update_error_to_string(outcome.error());
    }
    co_return fail(report("launcher self-update check failed after " + std::to_string(SELFUPDATE_CHECK_ATTEMPTS) +
                          " attempts: " + last_error));
}

// A single attempt with no retry. A panicking body and a framework error are both passed through
// report.
rt::Task<Result<void, std::string>> apply_launcher_update(ReportErr report, SelfUpdateSetup setup) {
    const SelfUpdateSetup* s = &setup;
    auto body = [s] { return selfupdate_apply_blocking(*s); };
    auto joined = co_await rt::spawn_blocking(body);
    if (!joined) co_return fail(report("launcher self-update apply task panicked: " + joined.error().to_string()));
    auto& outcome = *joined;
    // An empty success means there was nothing to apply, because a successful hand-over does not
    // return.
    if (outcome) co_return Result<void, std::string>{};
    if (outcome.error().kind == su::SelfUpdateErrorKind::not_installed) {
        co_return fail(locator_diagnostics(std::move(outcome.error().detail), report));
    }
    co_return fail(report("launcher self-update apply failed: " + su::update_error_to_string(outcome.error())));
}

}  // namespace dovra::launcher_update
