/*
 * Tags HTTP client failures by kind, decides retries by substring and builds the engine's context
 * texts. net_tag asks tag_of for a tag and puts it over the error as "[net: …]"; is_retryable
 * later finds those tags, or certain body, hash and server texts, anywhere in the chain text.
 */
#include "updater/net_errors.hpp"

#include <array>
#include <optional>

namespace dovra::updater {
namespace {

constexpr int kLinuxTimedOut = 110;       // ETIMEDOUT
constexpr int kLinuxConnReset = 104;      // ECONNRESET
constexpr int kSecDecryptFailure = -2146893008;  // SEC_E_DECRYPT_FAILURE, 0x80090330

std::optional<std::string_view> io_tag(const IoError& e) {
    const auto code = e.os_code();
    // A timeout or reset is recognised either by the error's own class or by the raw Linux code,
    // and both routes give the same tag.
    if (io_error_in_timed_out_class(e) || code == kLinuxTimedOut) return "timeout";
    if (io_error_in_reset_class(e) || code == kLinuxConnReset) return "connection-reset";
    if (code == kSecDecryptFailure) return "tls-decrypt";
    return std::nullopt;
}

std::optional<std::string_view> tag_of(const HttpError& e) {
    // A timeout flagged on the HTTP error wins; then the first I/O source that has a tag;
    // "connect" is only the fallback, so a reset during connect reads as connection-reset.
    if (http_error_is_timeout(e)) return "timeout";
    for (const auto& source : e.sources) {
        if (!source.io) continue;
        if (auto tag = io_tag(*source.io)) return tag;
    }
    if (http_error_is_connect(e)) return "connect";
    return std::nullopt;
}

std::string with_path(std::string_view prefix, const std::filesystem::path& path) {
    std::string out(prefix);
    out += path_display(path);
    return out;
}

}  // namespace

ContextError net_tag(HttpError error) {
    const auto tag = tag_of(error);
    ContextError out(std::move(error));
    if (tag) {
        std::string context = "[net: ";
        context += *tag;
        context += ']';
        out.add_context(std::move(context));
    }
    return out;
}

bool is_retryable(std::string_view text) {
    static constexpr std::array<std::string_view, 8> kRetryable = {
        "[net: timeout]",
        "[net: connection-reset]",
        "[net: tls-decrypt]",
        "[net: connect]",
        "end of file before message length reached",
        "connection closed",
        "SHA256 mismatch",
        "server error",
    };
    // One needle anywhere in the text is enough, so the order of the list does not change the
    // answer.
    for (auto needle : kRetryable) {
        if (text.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

std::string ctx_get(std::string_view url) { return "GET " + std::string(url); }
std::string ctx_http_error_for(std::string_view url) { return "HTTP error for " + std::string(url); }
std::string ctx_download_stream(const std::filesystem::path& p) { return with_path("download stream for ", p); }
std::string ctx_create_directory(const std::filesystem::path& p) { return with_path("create directory ", p); }
std::string ctx_create_file(const std::filesystem::path& p) { return with_path("create file ", p); }
std::string ctx_open_partial(const std::filesystem::path& p) { return with_path("open partial ", p); }
std::string ctx_write(const std::filesystem::path& p) { return with_path("write ", p); }
std::string ctx_rename_download_to(const std::filesystem::path& p) { return with_path("rename download to ", p); }

// Only the message is built here, with the path shown through path_display like the context texts.
ContextError download_size_overflow(const std::filesystem::path& p) {
    return error_msg(with_path("download size overflow for ", p));
}

}  // namespace dovra::updater
