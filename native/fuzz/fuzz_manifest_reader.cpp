// Any bytes as a manifest body and as version.json text: the reader never crashes, every error has
// a position, and what it accepts holds the records' invariants.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "manifest/json_io.hpp"
#include "manifest/rules.hpp"

using namespace dovra::manifest;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void check_files(const std::vector<ManifestFile>& files) {
    for (const auto& f : files) {
        check(!validate_manifest_path(f.path).has_value());
        check(is_sha256_digest(f.sha256));
        for (char c : f.sha256) check(!(c >= 'A' && c <= 'F'));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = parse_manifest(std::as_bytes(std::span(data, size)));
    if (manifest) {
        check(is_release_version(manifest->version));
        check(is_release_version(manifest->base_version));
        check(is_patch_base(manifest->patch.from_base));
        check_files(manifest->base.files);
        check_files(manifest->patch.files);
        (void)validate_manifest(*manifest);
    } else {
        const auto& e = manifest.error();
        check(e.line >= 1 && e.column <= size && !e.message.empty());
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto local = parse_local_version(text);
    if (local) {
        // The writer's text reads back as the same record.
        auto back = parse_local_version(write_local_version(*local));
        check(back.ok() && *back == *local);
    } else {
        check(local.error().line >= 1);
    }
    return 0;
}
