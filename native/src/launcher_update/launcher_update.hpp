#pragma once
// The launcher's self-update commands over the self-update framework, and the diagnostics that
// explain an installation the framework cannot find.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "selfupdate/selfupdate.hpp"

namespace dovra::launcher_update {

namespace fs = std::filesystem;
namespace su = platform::selfupdate;

using ReportErr = std::function<std::string(std::string)>;

inline constexpr std::uint32_t SELFUPDATE_CHECK_ATTEMPTS = 3;
inline constexpr std::chrono::seconds SELFUPDATE_RETRY_DELAY{2};

// Where the framework reads its feed and how it finds the installation. The launcher uses
// default_setup(): the built-in feed URL, the running executable, exit code 0 after handing over.
struct SelfUpdateSetup {
    std::string feed_url;
    su::UpdateOptions options;
};
SelfUpdateSetup default_setup();

// The blocking bodies; run on the blocking pool. Each makes its own manager from a fresh copy of
// the feed URL and releases it before it returns.
// The check's held_back keeps only the failures that no earlier check took for reporting.
Result<su::SelfUpdateCheck, su::SelfUpdateError> selfupdate_check_blocking(const SelfUpdateSetup& setup);
// "launcher self-update apply failed: package {} version {} failed to apply: {}"
std::string held_back_text(const su::HeldBackRelease& h);
// Success: nothing to apply, or the framework came back from its apply without an error. A
// successful hand-over ends the process instead.
Result<void, su::SelfUpdateError> selfupdate_apply_blocking(const SelfUpdateSetup& setup);

// true when a newer launcher is available. At most SELFUPDATE_CHECK_ATTEMPTS framework checks with
// SELFUPDATE_RETRY_DELAY pauses (timers, not held threads); the not-installed case is not retried.
// Every error text has been through `report`, the not-installed one through locator_diagnostics.
// A release whose package failed to apply is not offered; its failure is reported by the first
// check that sees it (held_back_text), and the answer stays false.
platform::runtime::Task<Result<bool, std::string>> check_launcher_update(ReportErr report,
                                                                         SelfUpdateSetup setup = default_setup());
// Success (null): there was nothing to apply. A successful apply ends the process.
platform::runtime::Task<Result<void, std::string>> apply_launcher_update(ReportErr report,
                                                                        SelfUpdateSetup setup = default_setup());

// ---------------------------------------------------------------------------------------------
// Not-installed diagnostics

// "auto-locate-failed", "update-binary-missing", "manifest-missing" or "other", by the first rule
// the framework's detail text meets.
std::string_view not_installed_kind(std::string_view detail);

struct LocatorDiagnostics {
    bool current_exe_ok = false;
    std::string_view exe_location = "unknown";  // install-current, install-root, outside-install, unknown
    bool exe_under_current = false;
    bool parent_update_exe_exists = false;
    bool install_root_ok = false;
    bool install_root_exists = false;
    bool install_root_update_exe_exists = false;
    bool current_dir_exists = false;
    bool install_root_manifest_exists = false;
    bool packages_dir_exists = false;
};

// Probes what exists of the expected installation, given the executable's path and the install
// root (each as obtained, or its failure). Reads metadata only; changes nothing on the disk.
LocatorDiagnostics probe_locator(const Result<fs::path, IoError>& exe, const Result<fs::path, std::string>& root);

// "locator diagnostics: current_exe_ok=..., ..., packages_dir_exists=..."
std::string diagnostics_text(const LocatorDiagnostics& d);

// "launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind={}; {}"
std::string not_installed_message(std::string_view detail, const LocatorDiagnostics& d);

// The message for the running executable and install_root(), passed through `report` and
// returned. Never fails.
std::string locator_diagnostics(std::string detail, const ReportErr& report);

// Whether the path begins with the prefix, whole component by component, ASCII letters compared
// without case and a leading "\\?\" ignored on either side.
bool path_starts_with_ignore_case(const fs::path& path, const fs::path& prefix);

}  // namespace dovra::launcher_update
