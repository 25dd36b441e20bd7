#include "manifest/rules.hpp"

#include <array>

namespace dovra::manifest {

namespace json = platform::json;

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Digest bytes by class: 0 not hexadecimal, 1 a digit or a-f, 2 A-F. Digests are random, so a
// table beats a chain of comparisons that mispredicts on every other byte.
constexpr std::array<unsigned char, 256> make_hex_classes() {
    std::array<unsigned char, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = 1;
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = 1;
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = 2;
    return t;
}
constexpr std::array<unsigned char, 256> HEX_CLASS = make_hex_classes();

// The OR of the classes of a digest's bytes, with 4 added when a byte is not hexadecimal.
unsigned digest_classes(std::string_view text) {
    unsigned seen = 0;
    for (char c : text) {
        const unsigned k = HEX_CLASS[static_cast<unsigned char>(c)];
        seen |= k | (k == 0 ? 4u : 0u);
    }
    return seen;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 3> LAUNCHER_OWNED = {"version.json", "install-id.json",
                                                            "version.json.dovra_tmp"};

// The self-update installation shares the install folder: the updater of either system, the
// launcher's folder, downloaded packages, the locks and the updater's log. A game file there would
// replace the launcher or be applied as a launcher update. "current." is the prefix of the folders
// an update renames through (current.staging, current.next, current.old).
constexpr std::array<std::string_view, 7> SELF_UPDATE_NAMES = {
    "Update.exe", "UpdateNix", "current", "packages", ".update.lock", ".download.lock", "UpdateNix.log"};
constexpr std::string_view SELF_UPDATE_PREFIX = "current.";

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Windows drops a name's trailing dots and spaces when it opens it: "current. " is "current".
std::string_view windows_name(std::string_view component) {
    while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.remove_suffix(1);
    return component;
}

// The path's first component, as Windows would resolve it, names a file or folder of the
// self-update installation (everything of it sits right in the install folder).
bool targets_self_update(std::string_view path) {
    const std::string_view first = windows_name(path.substr(0, path.find('/')));
    for (auto name : SELF_UPDATE_NAMES) {
        if (equals_ignore_ascii_case(first, name)) return true;
    }
    return starts_with_ignore_ascii_case(first, SELF_UPDATE_PREFIX);
}

// Device names Windows reserves whatever the extension. The superscript digits count as digits to
// Windows, so COM and LPT take them too.
bool is_reserved_device_stem(std::string_view stem) {
    constexpr std::array<std::string_view, 6> fixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (auto name : fixed) {
        if (equals_ignore_ascii_case(stem, name)) return true;
    }
    if (stem.size() < 4) return false;
    const std::string_view prefix = stem.substr(0, 3);
    if (!equals_ignore_ascii_case(prefix, "COM") && !equals_ignore_ascii_case(prefix, "LPT")) return false;
    const std::string_view digit = stem.substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

// Path bytes by class, so that a component is scanned once: CONTROL marks the ASCII control
// characters and the lead byte 0xC2 of the C1 block (checked exactly only when it occurs),
// NON_PORTABLE the seven characters Windows refuses in a name.
constexpr unsigned char CONTROL = 1;
constexpr unsigned char NON_PORTABLE = 2;
constexpr std::array<unsigned char, 256> make_path_classes() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = CONTROL;
    t[0x7F] = CONTROL;
    t[0xC2] = CONTROL;
    for (char c : {'<', '>', ':', '"', '|', '?', '*'}) t[static_cast<unsigned char>(c)] = NON_PORTABLE;
    return t;
}
constexpr std::array<unsigned char, 256> PATH_CLASS = make_path_classes();

// U+0000 to U+001F and U+007F to U+009F; the C1 block is the two-byte sequences C2 80 to C2 9F.
bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// `classes` is the OR of PATH_CLASS over the component's bytes.
std::optional<std::string> check_component(std::string_view c, unsigned classes) {
    if (c == "." || c == "..") return "manifest path contains a traversal component";
    if (c.empty()) return "manifest path contains an empty component";
    if ((classes & CONTROL) != 0 && has_control_character(c)) return "manifest path contains a control character";
    if ((classes & NON_PORTABLE) != 0) return "manifest path contains a non-portable filename character";
    if (c.back() == ' ' || c.back() == '.') return "manifest path component ends with a space or dot";
    // Windows ignores the spaces before the extension too: "NUL .pak" is the device NUL.
    std::string_view stem = c.substr(0, c.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (stem.size() >= 3 && stem.size() <= 7 && is_reserved_device_stem(stem)) {
        return "manifest path contains a reserved Windows device name";
    }
    return std::nullopt;
}

}  // namespace

bool is_release_version(std::string_view text) {
    int pieces = 0;
    std::size_t run = 0;
    for (char c : text) {
        if (c == '.') {
            if (run == 0 || ++pieces == 3) return false;
            run = 0;
        } else if (is_ascii_digit(c)) {
            ++run;
        } else {
            return false;
        }
    }
    return pieces == 2 && run > 0;
}

bool is_patch_base(std::string_view text) { return text == "none" || is_release_version(text); }

bool is_sha256_digest(std::string_view text) { return text.size() == 64 && (digest_classes(text) & 4) == 0; }

std::optional<std::string> validate_manifest_path(std::string_view path) {
    if (path.empty()) return "manifest path is empty";
    if (path.front() == '/') return "manifest path must be relative";
    if (path.find('\\') != std::string_view::npos) return "manifest path must use forward slashes";
    for (auto name : LAUNCHER_OWNED) {
        if (equals_ignore_ascii_case(path, name)) return "manifest path targets launcher-owned metadata";
    }
    if (targets_self_update(path)) {
        return std::string(SELF_UPDATE_FILES) + ": " + std::string(path);
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        unsigned classes = 0;
        while (end < path.size() && path[end] != '/') classes |= PATH_CLASS[static_cast<unsigned char>(path[end++])];
        if (auto message = check_component(path.substr(start, end - start), classes)) return message;
        if (end == path.size()) return std::nullopt;
        start = end + 1;
    }
}

std::string too_many_files_error() {
    return "manifest contains too many files; maximum is " + std::to_string(MAX_MANIFEST_FILES);
}

std::string total_size_overflow_error() { return "manifest total size overflow"; }

Result<void, std::string> validate_manifest(const Manifest& manifest) {
    if (manifest.base.files.size() + manifest.patch.files.size() > MAX_MANIFEST_FILES) {
        return fail(too_many_files_error());
    }
    std::uint64_t total = 0;
    for (const auto* files : {&manifest.base.files, &manifest.patch.files}) {
        for (const ManifestFile& f : *files) {
            if (!is_sha256_digest(f.sha256)) return fail(std::string("manifest contains an invalid SHA256 digest"));
            if (__builtin_add_overflow(total, f.size_bytes, &total)) return fail(total_size_overflow_error());
        }
    }
    return {};
}

json::JsonResult<void> deserialize_release_version(json::Reader& r, std::string& out) {
    auto s = r.read_str();
    if (!s) return fail(std::move(s).error());
    if (!is_release_version(*s)) return fail(json::Reader::custom(std::string(INVALID_RELEASE_VERSION)));
    out.assign(*s);
    return {};
}

json::JsonResult<void> deserialize_patch_base(json::Reader& r, std::string& out) {
    auto s = r.read_str();
    if (!s) return fail(std::move(s).error());
    if (!is_patch_base(*s)) return fail(json::Reader::custom(std::string(INVALID_PATCH_BASE)));
    out.assign(*s);
    return {};
}

json::JsonResult<void> deserialize_sha256(json::Reader& r, std::string& out) {
    auto s = r.read_str();
    if (!s) return fail(std::move(s).error());
    const unsigned classes = s->size() == 64 ? digest_classes(*s) : 4;
    if ((classes & 4) != 0) return fail(json::Reader::custom(std::string(INVALID_SHA256)));
    out.assign(*s);
    if ((classes & 2) != 0) {
        for (char& c : out) c = ascii_lower(c);
    }
    return {};
}

json::JsonResult<void> deserialize_manifest_path(json::Reader& r, std::string& out) {
    auto s = r.read_str();
    if (!s) return fail(std::move(s).error());
    if (auto message = validate_manifest_path(*s)) return fail(json::Reader::custom(std::move(*message)));
    out.assign(*s);
    return {};
}

}  // namespace dovra::manifest
