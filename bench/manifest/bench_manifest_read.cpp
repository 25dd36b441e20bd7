// Times reading a manifest of 100,000 files (about 15 MB) with our reader plus validate_manifest,
// against nlohmann::json::parse of the same bytes into a document, side by side in one run.
// Prints the median of each, the throughput and the ratio ours / baseline; exits 1 when ours is not
// faster.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/json_io.hpp"
#include "manifest/rules.hpp"

namespace {

using dovra::manifest::MAX_MANIFEST_FILES;

// Cases 0 to 2 share the pak template, so about half the paths are paks. The index is padded to
// five digits. The patch list restarts its indices at 0, so patch paths can repeat base paths.
std::string make_path(std::mt19937_64& rng, std::size_t i) {
    char buf[96];
    switch (rng() % 6) {
        case 0:
        case 1:
        case 2: std::snprintf(buf, sizeof buf, "Game/Content/Paks/pak-%05zu.pak", i); break;
        case 3: std::snprintf(buf, sizeof buf, "Game/Content/Movies/Cinematics/scene-%05zu.bk2", i); break;
        case 4: std::snprintf(buf, sizeof buf, "Engine/Content/Localization/Game/de/strings-%05zu.locres", i); break;
        default: std::snprintf(buf, sizeof buf, "Game/Binaries/Win64/plugins/module-%05zu.dll", i); break;
    }
    return buf;
}

// The digest is 64 lowercase hex digits: four 64-bit draws, 16 nibbles each, low nibble first. The
// size is drawn below 4,000,000,000.
void append_file(std::string& out, std::mt19937_64& rng, std::size_t i) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "      {\"path\": \"";
    out += make_path(rng, i);
    out += "\", \"sha256\": \"";
    for (int k = 0; k < 4; ++k) {
        std::uint64_t v = rng();
        for (int d = 0; d < 16; ++d, v >>= 4) out.push_back(hex[v & 0xF]);
    }
    out += "\", \"size_bytes\": ";
    out += std::to_string(rng() % 4'000'000'000ull);
    out += "}";
}

// The fixed seed makes every run build the same text. The reserve is a rough 160 bytes per entry.
// The patch's from_base matches base_version, as the reader's checks may expect.
std::string make_manifest(std::size_t base, std::size_t patch) {
    std::mt19937_64 rng(42);
    std::string out;
    out.reserve((base + patch) * 160);
    out += "{\n  \"version\": \"1.4.2\",\n  \"base_version\": \"1.4.0\",\n  \"base\": {\n    \"files\": [\n";
    for (std::size_t i = 0; i < base; ++i) {
        append_file(out, rng, i);
        // A comma follows every entry but the last, since JSON allows no trailing comma.
        out += i + 1 < base ? ",\n" : "\n";
    }
    out += "    ]\n  },\n  \"patch\": {\n    \"from_base\": \"1.4.0\",\n    \"files\": [\n";
    for (std::size_t i = 0; i < patch; ++i) {
        append_file(out, rng, i);
        out += i + 1 < patch ? ",\n" : "\n";
    }
    out += "    ]\n  }\n}\n";
    return out;
}

// Takes a copy, because sorting would reorder the caller's timings. For an even count this picks
// the upper middle value. It is never empty, since reps is at least 1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    // Together the two lists fill exactly MAX_MANIFEST_FILES. For a limit of 100,000, that is
    // 90,000 base files and 10,000 patch files.
    const std::size_t base = MAX_MANIFEST_FILES * 9 / 10;
    const std::size_t patch = MAX_MANIFEST_FILES - base;
    const std::string text = make_manifest(base, patch);
    const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("manifest: %zu files, %.1f MB, %d repetitions\n", base + patch, mb, reps);

    using clock = std::chrono::steady_clock;
    std::vector<double> ours, baseline;
    // Folding each result into sink and printing on it keeps the parse work from being optimised
    // away.
    std::uint64_t sink = 0;
    for (int i = 0; i < reps; ++i) {
        // Alternate which goes first so neither always runs on a warm cache.
        for (int turn = 0; turn < 2; ++turn) {
            // Even repetitions run ours first, and odd ones run the baseline first.
            if ((turn == 0) == (i % 2 == 0)) {
                const auto t0 = clock::now();
                auto m = dovra::manifest::parse_manifest(bytes);
                // Validation is inside the timed span, so ours pays for checks the baseline does
                // not make.
                if (!m || !dovra::manifest::validate_manifest(*m).ok()) {
                    std::fprintf(stderr, "our reader refused the manifest\n");
                    return 2;
                }
                sink += m->base.files.size() + m->patch.files.back().size_bytes;
                ours.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
            } else {
                const auto t0 = clock::now();
                // Parses the same text, so both sides read identical bytes.
                auto doc = nlohmann::json::parse(text.begin(), text.end());
                sink += doc["base"]["files"].size();
                baseline.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
            }
        }
    }
    const double a = median(ours), b = median(baseline);
    std::printf("ours (reader + validate_manifest): %8.2f ms  %7.1f MB/s\n", a, mb / (a / 1e3));
    std::printf("nlohmann::json::parse (DOM):       %8.2f ms  %7.1f MB/s\n", b, mb / (b / 1e3));
    std::printf("ratio ours/baseline: %.3f (%s)\n", a / b, a < b ? "faster" : "NOT faster");
    if (sink == 0) std::printf("\n");
    // Exits 0 only when our median is strictly lower.
    return a < b ? 0 : 1;
}
