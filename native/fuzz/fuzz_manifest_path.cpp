// Any bytes as a manifest path: an accepted path is relative, slash-separated and made of portable
// names, whatever the input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/rules.hpp"

namespace {

// Trapping makes the fuzzer record the input as a crash.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Folds only ASCII A to Z, and compares every other byte as it is.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    // A value here means the path was refused, so only accepted paths go on to the checks below.
    if (dovra::manifest::validate_manifest_path(path).has_value()) return 0;

    check(!path.empty() && path.front() != '/' && path.find('\\') == std::string_view::npos);
    check(!ieq(path, "version.json") && !ieq(path, "install-id.json") && !ieq(path, "version.json.dovra_tmp"));
    // Nothing of the self-update installation, under any name Windows would open as it.
    std::string_view first = path.substr(0, path.find('/'));
    while (!first.empty() && (first.back() == '.' || first.back() == ' ')) first.remove_suffix(1);
    for (std::string_view name : {"update.exe", "updatenix", "current", "packages", ".update.lock", ".download.lock",
                                  "updatenix.log"}) {
        check(!ieq(first, name));
    }
    // The size test comes first, so substr never reads past a short name. "current.old", for
    // example, must be refused.
    check(first.size() < 8 || !ieq(first.substr(0, 8), "current."));
    // Walks each slash-separated component. An empty one, as in "a//b" or a trailing slash, traps.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view c = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        check(!c.empty() && c != "." && c != ".." && c.back() != ' ' && c.back() != '.');
        for (std::size_t i = 0; i < c.size(); ++i) {
            const auto b = static_cast<unsigned char>(c[i]);
            check(b >= 0x20 && b != 0x7F);
            check(std::string_view("<>:\"|?*").find(static_cast<char>(b)) == std::string_view::npos);
            // 0xC2 followed by 0x80 to 0x9F is the UTF-8 form of the C1 control characters, which
            // are refused like the ASCII controls above.
            if (b == 0xC2 && i + 1 < c.size()) {
                const auto n = static_cast<unsigned char>(c[i + 1]);
                check(n < 0x80 || n > 0x9F);
            }
        }
        // The stem runs to the first dot, with trailing spaces trimmed, so "nul .txt" still counts
        // as nul.
        std::string_view stem = c.substr(0, c.find('.'));
        while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
        for (std::string_view name : {"con", "prn", "aux", "nul", "conin$", "conout$"}) check(!ieq(stem, name));
        // COM1 to COM9 and LPT1 to LPT9 are reserved, while "com0" may pass.
        if (stem.size() == 4 && (ieq(stem.substr(0, 3), "com") || ieq(stem.substr(0, 3), "lpt"))) {
            check(stem[3] < '1' || stem[3] > '9');
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return 0;
}
