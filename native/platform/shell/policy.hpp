#pragma once
// What the page may load and which of the shell's own bridge operations it may call. The
// launcher's own commands are application commands and need no entry here.

#include <string>
#include <string_view>
#include <vector>

namespace dovra::platform::shell {

// The shell's own bridge operations, as the page's bridge names them ("plugin:AREA|OP").
namespace op {
inline constexpr std::string_view app_version = "plugin:app|version";
inline constexpr std::string_view app_name = "plugin:app|name";
inline constexpr std::string_view app_identifier = "plugin:app|identifier";
inline constexpr std::string_view event_listen = "plugin:event|listen";
inline constexpr std::string_view event_unlisten = "plugin:event|unlisten";
inline constexpr std::string_view event_emit = "plugin:event|emit";
inline constexpr std::string_view window_close = "plugin:window|close";
inline constexpr std::string_view window_minimize = "plugin:window|minimize";
inline constexpr std::string_view window_start_dragging = "plugin:window|start_dragging";
inline constexpr std::string_view window_set_progress_bar = "plugin:window|set_progress_bar";
inline constexpr std::string_view window_is_visible = "plugin:window|is_visible";
inline constexpr std::string_view window_inner_size = "plugin:window|inner_size";
inline constexpr std::string_view window_hide = "plugin:window|hide";
inline constexpr std::string_view window_set_size = "plugin:window|set_size";
inline constexpr std::string_view opener_open_url = "plugin:opener|open_url";
}  // namespace op

inline constexpr std::string_view SHELL_OP_PREFIX = "plugin:";

struct PagePermissions {
    std::string window_label;                 // the one window the set is granted to
    std::vector<std::string> operations;      // allowed shell operations, by name
    std::vector<std::string> opener_urls;     // URLs openUrl may open, matched whole
};

// Names, labels and URLs are compared whole, byte for byte: a text that only begins with a listed
// one (say, up to a NUL) is not that one.
bool permission_allows(const PagePermissions& p, std::string_view window_label, std::string_view operation);
bool opener_url_allowed(const PagePermissions& p, std::string_view url);

// Where a page call goes: a shell operation ("plugin:...") that the set grants to the window, one
// that it does not, or else the application's own command handler.
enum class CallRoute { shell_operation, refused_operation, application_command };
CallRoute route_call(const PagePermissions& p, std::string_view window_label, std::string_view name);

// The rejection texts of refused calls.
std::string refused_operation_text(std::string_view operation, std::string_view window_label);
std::string refused_url_text(std::string_view url);
std::string unknown_command_text(std::string_view name);

// The launcher's set for the window "main": the read-only defaults, close, minimize, start
// dragging and the taskbar progress, and the opener limited to the three listed URLs.
PagePermissions launcher_page_permissions();
// https://PRODUCT_SITE_HOST/discord and the two installers below CDN_BASE + "/launcher".
std::string community_url();
std::string windows_installer_url();
std::string linux_installer_url();

// The page's policy: five directives joined by "; ". `tracker_ingest_origin` (https://host) is
// left out when empty.
std::string content_security_policy(std::string_view ipc_origin, std::string_view tracker_ingest_origin);
// The policy with `hashes` (each "'sha256-...'") appended to its "script-src" directive.
std::string csp_with_script_hashes(std::string_view csp, const std::vector<std::string>& hashes);
// "'sha256-" + Base64 of the script's SHA-256 + "'".
std::string script_hash_source(std::string_view script);

}  // namespace dovra::platform::shell
