/*
 * Decides where a page call goes and whether an operation or URL is granted, builds the launcher's
 * permission set, and writes the page's content security policy, into which csp_with_script_hashes
 * places sources made by script_hash_source.
 */
#include "shell/policy.hpp"

#include <algorithm>

#include "config/build_config.hpp"
#include "crypto/sha256.hpp"

namespace dovra::platform::shell {

// The label is checked first, so an operation granted to "main" is refused on any other window.
bool permission_allows(const PagePermissions& p, std::string_view window_label, std::string_view operation) {
    if (window_label != p.window_label) return false;
    return std::find(p.operations.begin(), p.operations.end(), operation) != p.operations.end();
}

bool opener_url_allowed(const PagePermissions& p, std::string_view url) {
    return std::find(p.opener_urls.begin(), p.opener_urls.end(), url) != p.opener_urls.end();
}

CallRoute route_call(const PagePermissions& p, std::string_view window_label, std::string_view name) {
    // Names without the shell prefix skip the set entirely, so an unknown application command is
    // left to the command handler rather than refused here.
    if (!name.starts_with(SHELL_OP_PREFIX)) return CallRoute::application_command;
    return permission_allows(p, window_label, name) ? CallRoute::shell_operation : CallRoute::refused_operation;
}

std::string refused_operation_text(std::string_view operation, std::string_view window_label) {
    return std::string(operation) + " not allowed on window \"" + std::string(window_label) +
           "\": no permission grants it";
}

std::string refused_url_text(std::string_view url) {
    return "url not allowed to be opened: " + std::string(url);
}

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string community_url() { return std::string("https://") + config::PRODUCT_SITE_HOST + "/discord"; }
std::string windows_installer_url() { return std::string(config::CDN_BASE) + "/launcher/Dovra-Windows-x86_64.exe"; }
std::string linux_installer_url() { return std::string(config::CDN_BASE) + "/launcher/Dovra-Linux-x86_64.AppImage"; }

PagePermissions launcher_page_permissions() {
    PagePermissions p;
    p.window_label = "main";
    // window_hide and window_set_size are not listed, so route_call refuses them.
    p.operations = {
        std::string(op::app_version),       std::string(op::app_name),
        std::string(op::app_identifier),    std::string(op::event_listen),
        std::string(op::event_unlisten),    std::string(op::event_emit),
        std::string(op::window_is_visible), std::string(op::window_inner_size),
        std::string(op::window_close),      std::string(op::window_minimize),
        std::string(op::window_start_dragging), std::string(op::window_set_progress_bar),
        std::string(op::opener_open_url),
    };
    // A requested URL must equal one of these three whole to pass opener_url_allowed.
    p.opener_urls = {community_url(), windows_installer_url(), linux_installer_url()};
    return p;
}

std::string content_security_policy(std::string_view ipc_origin, std::string_view tracker_ingest_origin) {
    std::string connect = "connect-src 'self' ipc: " + std::string(ipc_origin);
    // With an empty tracker origin the directive ends at the IPC origin.
    if (!tracker_ingest_origin.empty()) connect += " " + std::string(tracker_ingest_origin);
    return "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; " + connect +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
}

std::string csp_with_script_hashes(std::string_view csp, const std::vector<std::string>& hashes) {
    std::string out;
    std::string_view rest = csp;
    bool first = true;
    // `first` lets an empty policy pass once and come back empty; each pass takes the text up to
    // the next "; " as one directive.
    while (!rest.empty() || first) {
        auto semi = rest.find("; ");
        std::string_view dir = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 2);
        if (!first) out += "; ";
        first = false;
        out += dir;
        // Matching "script-src" alone or followed by a space leaves "script-src-elem" untouched;
        // "script-src 'self'" with one hash becomes "script-src 'self' 'sha256-...'".
        if (dir == "script-src" || dir.substr(0, 11) == "script-src ")
            for (const auto& h : hashes) out += " " + h;
        if (rest.empty()) break;
    }
    return out;
}

std::string script_hash_source(std::string_view script) {
    crypto::Sha256State st;
    st.update(script);
    auto d = st.finish();
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Every three digest bytes give four characters; a 32-byte SHA-256 digest makes ten full
    // groups plus a two-byte group padded with one "=", 44 characters in all.
    for (std::size_t i = 0; i < d.size(); i += 3) {
        unsigned v = static_cast<unsigned>(d[i]) << 16;
        if (i + 1 < d.size()) v |= static_cast<unsigned>(d[i + 1]) << 8;
        if (i + 2 < d.size()) v |= d[i + 2];
        b64 += tbl[(v >> 18) & 63];
        b64 += tbl[(v >> 12) & 63];
        b64 += i + 1 < d.size() ? tbl[(v >> 6) & 63] : '=';
        b64 += i + 2 < d.size() ? tbl[v & 63] : '=';
    }
    return "'sha256-" + b64 + "'";
}

}  // namespace dovra::platform::shell
