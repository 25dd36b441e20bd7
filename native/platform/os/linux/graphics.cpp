// Graphics adapters on Linux: the DRM cards in sysfs, each with its PCI device's vendor id.
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "os/files.hpp"
#include "os/graphics.hpp"

namespace dovra::platform::os {
namespace {

// N of "cardN"; connectors ("card0-HDMI-A-1") and render nodes are not cards.
std::optional<unsigned long> card_number(std::string_view name) {
    constexpr std::string_view prefix = "card";
    // A bare "card" has no number and is rejected, as is any name not starting with "card".
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Every character after the prefix must be a digit, so "card0-HDMI-A-1" stops at '-' and is
    // not a card.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// sysfs writes the id as "0x8086" and a line feed.
std::optional<std::uint32_t> parse_vendor(std::string_view text) {
    // Trailing line feeds, spaces, tabs and carriage returns are dropped before parsing.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    // At least one hex digit must follow "0x" or "0X".
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    text.remove_prefix(2);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint32_t> first_graphics_adapter_vendor_id_in(const fs::path& sys_root) {
    const fs::path drm = sys_root / "class" / "drm";
    std::error_code ec;
    fs::directory_iterator it(drm, ec);
    if (ec) return std::nullopt;
    std::optional<unsigned long> best;
    // A failed increment leaves the iterator at end, so the loop stops and the ec check after it
    // reports the failure.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const auto n = card_number(it->path().filename().native());
        // Keeps the lowest card number seen. With card1 listed before card0, card0 wins once it is
        // seen; a card without a device/vendor file is passed over.
        if (!n || (best && *n >= *best)) continue;
        if (!file_metadata(it->path() / "device" / "vendor")) continue;
        best = n;
    }
    if (ec || !best) return std::nullopt;
    // The path is rebuilt from the number, so a card with leading zeros in its name ("card01") is
    // read as "card1".
    auto text = read_to_string(drm / ("card" + std::to_string(*best)) / "device" / "vendor");
    if (!text) return std::nullopt;
    return parse_vendor(*text);
}

// The live sysfs root; tests call the _in variant with a prepared tree instead.
std::optional<std::uint32_t> first_graphics_adapter_vendor_id() { return first_graphics_adapter_vendor_id_in("/sys"); }

}  // namespace dovra::platform::os
