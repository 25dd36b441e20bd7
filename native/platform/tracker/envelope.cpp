/*
 * Builds the two texts sent for an event. event_json writes one event's fields as a JSON object,
 * replacing ill-formed UTF-8 in the message first, and envelope_text wraps such an object in a
 * header line and an item line carrying its byte length. Event ids and timestamps are formatted
 * here too.
 */
#include "tracker/envelope.hpp"

#include <cstdio>

#include "crypto/uuid.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "tracker/sdk.hpp"

namespace dovra::platform::tracker {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // b reads without a bound check, so the caller passes i < s.size(); cont checks the bound
    // before reading a continuation byte.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i + k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    const unsigned c = b(0);
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 are left out: they could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // After 0xE0 the second byte must be at least 0xA0 (no overlong forms); after 0xED at most
        // 0x9F (no surrogates).
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // After 0xF0 the second byte must be at least 0x90; after 0xF4 at most 0x8F, keeping code
        // points at or below U+10FFFF. Lead bytes from 0xF5 up and stray continuation bytes give
        // 0.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// The service refuses a whole event whose JSON is not UTF-8; a stray byte in a message (a path
// from the file system, say) must not cost the report.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i);
        // Each byte that starts no valid sequence becomes one U+FFFD and the scan moves on by one
        // byte: the truncated "\xE2\x82" becomes two replacement characters.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace

std::string_view level_text(TrackerLevel level) {
    switch (level) {
        case TrackerLevel::debug: return "debug";
        case TrackerLevel::info: return "info";
        case TrackerLevel::warning: return "warning";
        case TrackerLevel::error: return "error";
        case TrackerLevel::fatal: return "fatal";
    }
    // Reached only for a value outside the enum's named ones.
    return "error";
}

std::string new_event_id() {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto id = crypto::uuid_new_v4();
    std::string out;
    out.reserve(32);
    for (auto b : id) {
        // High nibble first: byte 0x3F gives "3f".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // The cast truncates to whole microseconds; flooring to days keeps the remainder between 0 and
    // 24 hours.
    const auto us = time_point_cast<microseconds>(t);
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss hms{us - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                  static_cast<long long>(hms.subseconds().count()));
    return buf;
}

std::string event_json(const EventFields& e) {
    json::Writer w;
    w.reserve(256 + e.message.size());
    w.begin_object();
    w.field("event_id", e.event_id);
    w.field("timestamp", rfc3339(e.timestamp));
    w.field("platform", "native");
    w.field("level", level_text(e.level));
    // Valid text is written as it is; only otherwise is a repaired copy made.
    if (json::is_utf8(e.message)) {
        w.key("message").begin_object().field("formatted", e.message).end_object();
    } else {
        w.key("message").begin_object().field("formatted", utf8_lossy(e.message)).end_object();
    }
    if (!e.release.empty()) w.field("release", e.release);
    if (!e.environment.empty()) w.field("environment", e.environment);
    if (e.user_id) w.key("user").begin_object().field("id", *e.user_id).end_object();
    if (!e.fingerprint.empty()) {
        w.key("fingerprint").begin_array();
        for (const auto& f : e.fingerprint) w.string(f);
        w.end_array();
    }
    w.key("sdk").begin_object().field("name", kSdkName).field("version", kSdkVersion).end_object();
    w.end_object();
    return std::move(w).take();
}

std::string envelope_text(std::string_view event_id, std::string_view dsn, std::chrono::system_clock::time_point sent_at,
                          std::string_view event) {
    json::Writer head;
    head.begin_object().field("event_id", event_id).field("dsn", dsn).field("sent_at", rfc3339(sent_at)).end_object();
    json::Writer item;
    item.begin_object().field("type", "event").field("length", static_cast<std::uint64_t>(event.size())).end_object();
    std::string out;
    // Three more bytes for the line feeds after each of the three parts.
    out.reserve(head.str().size() + item.str().size() + event.size() + 3);
    out += head.str();
    out += '\n';
    out += item.str();
    out += '\n';
    out += event;
    out += '\n';
    return out;
}

}  // namespace dovra::platform::tracker
